// "virtio-rng-device": random bytes from an entropy backend handed to the
// guest's writable buffers, within a rate limit of max-bytes per period;
// "virtio-rng-pci" is its PCI proxy.
#include <string.h>

#include <glib.h>

#include "backends/rng.h"
#include "hw/core/ydev-properties.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio-vmstate.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/timer.h"
#include "yom/object-interfaces.h"

// Guest kicks, status changes, VM resume and the refill timer all lead to virtio_rng_process,
// which measures the writable space queued by the guest, caps it by the remaining quota and asks
// the backend for that many bytes. The backend answers through chr_read, which fills the buffers,
// charges the quota and starts another round if buffers are left. The timer is armed on demand
// through activate_timer, and its callback restores the full quota. Realize settles on a backend
// before it creates the queue and timer; the PCI proxy embeds the device and realizes it on its
// own bus.
#define TYPE_VIRTIO_RNG "virtio-rng-device"
#define TYPE_VIRTIO_RNG_PCI "virtio-rng-pci-base"

typedef struct VirtIORNG {
    VirtIODevice parent_obj;
    VirtQueue *vq;
    RngBackend *rng;
    uint64_t max_bytes;
    uint32_t period_ms;
    YAVOTimer rate_limit_timer;
    // Set once realize has initialised the timer, so that unrealize tears it down only if it
    // exists.
    bool timer_ready;
    // Bytes still allowed in this period. Signed because deliveries can take it below zero.
    int64_t quota_remaining;
    // True when the next virtio_rng_process call should start a new period by arming the timer.
    bool activate_timer;
    VMChangeStateEntry *vmstate;
} VirtIORNG;

#define VIRTIO_RNG(obj) OBJECT_CHECK(VirtIORNG, (obj), TYPE_VIRTIO_RNG)

static bool is_guest_ready(VirtIORNG *vrng)
{
    VirtIODevice *vdev = &vrng->parent_obj;
    return virtio_queue_ready(vrng->vq) && (vdev->status & VIRTIO_CONFIG_S_DRIVER_OK);
}

static void virtio_rng_process(VirtIORNG *vrng);

// Backend callback with size bytes of entropy. If the guest is not ready or the VM is stopped, the
// data is dropped and the queue left untouched; virtio_rng_vm_state_change asks again on resume.
static void chr_read(void *opaque, const void *buf, size_t size)
{
    VirtIORNG *vrng = static_cast<VirtIORNG *>(opaque);
    VirtIODevice *vdev = &vrng->parent_obj;
    if (!is_guest_ready(vrng) || !runstate_is_running()) {
        return;
    }
    // The quota is charged on delivery, not on request, so requests in flight together are sized
    // from the same balance. With 100 left, two deliveries of 100 leave -100.
    vrng->quota_remaining -= size;
    size_t offset = 0;
    // One delivery may span several elements: 48 bytes over 32-byte buffers fill the first and put
    // 16 in the second, which is pushed with length 16.
    while (offset < size) {
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vrng->vq, sizeof(VirtQueueElement)));
        if (!elem) break;
        size_t len = iov_from_buf(elem->in_sg, elem->in_num, 0,
                                  static_cast<const uint8_t *>(buf) + offset, size - offset);
        offset += len;
        virtqueue_push(vrng->vq, elem, (unsigned)len);
        g_free(elem);
    }
    virtio_notify(vdev, vrng->vq);
    // Buffers remain, so ask for more. With the quota used up this requests nothing but can still
    // arm the timer, whose refill then resumes the work.
    if (!virtio_queue_empty(vrng->vq)) {
        virtio_rng_process(vrng);
    }
}

static void virtio_rng_process(VirtIORNG *vrng)
{
    if (!is_guest_ready(vrng)) return;
    // Arm the timer once per period; further calls must not push the deadline back, or a busy
    // guest would keep delaying its own refill.
    if (vrng->activate_timer) {
        timer_mod(&vrng->rate_limit_timer,
                  yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + vrng->period_ms);
        vrng->activate_timer = false;
    }
    // Clamp to what the unsigned limit below can hold: -100 becomes 0, and the default INT64_MAX
    // becomes UINT32_MAX.
    unsigned quota = vrng->quota_remaining < 0
                         ? 0
                         : (unsigned)MIN((uint64_t)vrng->quota_remaining, (uint64_t)UINT32_MAX);
    unsigned size = 0;
    virtqueue_get_avail_bytes(vrng->vq, &size, nullptr, quota, 0);
    // The scan may report more than its limit, so cap again: 64 bytes of buffers with a quota of
    // 16 gives 16. A zero or negative result sends no request.
    int64_t want = MIN((int64_t)size, vrng->quota_remaining);
    if (want > 0) {
        rng_backend_request_entropy(vrng->rng, (size_t)want, chr_read, vrng);
    }
}

static void handle_input(VirtIODevice *vdev, VirtQueue *vq)
{
    (void)vq;
    virtio_rng_process(VIRTIO_RNG(vdev));
}

static uint64_t get_features(VirtIODevice *vdev, uint64_t f, Error **errp)
{
    (void)vdev;
    (void)errp;
    return f;
}

// The new status is stored before processing because is_guest_ready tests DRIVER_OK in
// vdev->status. While the VM is not running, the call changes nothing.
static int virtio_rng_set_status(VirtIODevice *vdev, uint8_t status)
{
    VirtIORNG *vrng = VIRTIO_RNG(vdev);
    if (!vdev->vm_running) return 0;
    vdev->status = status;
    virtio_rng_process(vrng);
    return 0;
}

static void virtio_rng_vm_state_change(void *opaque, bool running, RunState state)
{
    (void)state;
    VirtIORNG *vrng = static_cast<VirtIORNG *>(opaque);
    if (running && is_guest_ready(vrng)) virtio_rng_process(vrng);
}

// Refills to max_bytes, so unused quota does not carry over. The flag is raised only after
// processing: this call therefore does not rearm the timer, and the next one opens the new period.
// An idle guest thus causes no periodic ticks.
static void check_rate_limit(void *opaque)
{
    VirtIORNG *vrng = static_cast<VirtIORNG *>(opaque);
    vrng->quota_remaining = (int64_t)vrng->max_bytes;
    virtio_rng_process(vrng);
    vrng->activate_timer = true;
}

static void virtio_rng_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIORNG *vrng = VIRTIO_RNG(dev);
    // The field is unsigned, so this rejects exactly 0.
    if (vrng->period_ms <= 0) {
        error_setg(errp, "'period' parameter expects a positive integer");
        return;
    }
    // The upper bound keeps the cast to the signed quota_remaining from turning negative.
    if (vrng->max_bytes == 0 || vrng->max_bytes > INT64_MAX) {
        error_setg(errp, "'max-bytes' parameter must be positive, and less than 2^63");
        return;
    }
    // With no backend configured, create a built-in one and attach it through the same "rng" link
    // a user would set.
    if (!vrng->rng) {
        Object *def = object_new(TYPE_RNG_BUILTIN);
        if (!user_creatable_complete(USER_CREATABLE(def), errp)) {
            object_unref(def);
            return;
        }
        // The child property holds its own reference, which keeps def alive for the link call
        // after ours is dropped.
        object_property_add_child(OBJECT(dev), "default-backend", def);
        object_unref(def);
        object_property_set_link(OBJECT(dev), "rng", def, &error_abort);
    }
    if (!vrng->rng) {
        error_setg(errp, "'rng' parameter expects a valid object");
        return;
    }
    virtio_init(vdev, 4, 0);
    vrng->vq = virtio_add_queue(vdev, 8, handle_input);
    vrng->quota_remaining = (int64_t)vrng->max_bytes;
    timer_init_ms(&vrng->rate_limit_timer, YAVO_CLOCK_VIRTUAL, check_rate_limit, vrng);
    vrng->timer_ready = true;
    vrng->activate_timer = true;
    vrng->vmstate = yavo_add_vm_change_state_handler(virtio_rng_vm_state_change, vrng);
}

// Backend requests are cancelled first, since a late chr_read would touch the queue that is
// deleted below.
static void virtio_rng_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIORNG *vrng = VIRTIO_RNG(dev);
    rng_backend_cancel_requests(vrng->rng, chr_read, vrng);
    yavo_del_vm_change_state_handler(vrng->vmstate);
    if (vrng->timer_ready) {
        timer_del(&vrng->rate_limit_timer);
        timer_deinit(&vrng->rate_limit_timer);
        vrng->timer_ready = false;
    }
    virtio_del_queue(vdev, 0);
    virtio_cleanup(vdev);
}

// By default the quota is INT64_MAX bytes per 65536 ms, in effect no limit.
static const DeviceProperty virtio_rng_properties[] = {
    DEFINE_PROP_UINT64("max-bytes", VirtIORNG, max_bytes, INT64_MAX),
    DEFINE_PROP_UINT32("period", VirtIORNG, period_ms, 1 << 16),
    DEFINE_PROP_LINK("rng", VirtIORNG, rng, TYPE_RNG_BACKEND, RngBackend *),
};

VIRTIO_DEVICE_VMSD(vmstate_virtio_rng, "virtio-rng");

static void virtio_rng_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    device_class_set_props(dc, virtio_rng_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    dc->vmsd = &vmstate_virtio_rng;
    vdc->realize = virtio_rng_device_realize;
    vdc->unrealize = virtio_rng_device_unrealize;
    vdc->get_features = get_features;
    vdc->set_status = virtio_rng_set_status;
}

// --- PCI proxy ---

typedef struct VirtIORngPCI {
    // Must stay first: realize and instance_init cast the proxy or object pointer straight to this
    // struct.
    VirtioPCIProxy parent_obj;
    VirtIORNG vdev;
} VirtIORngPCI;

static void virtio_rng_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtIORngPCI *vrng = reinterpret_cast<VirtIORngPCI *>(vpci_dev);
    // The property defaults to the "unspecified" marker, so a count chosen by the user, even 0, is
    // kept and only an unset one becomes 2.
    if (vpci_dev->nvectors == DEV_NVECTORS_UNSPECIFIED) vpci_dev->nvectors = 2;
    ydev_realize(DEVICE(&vrng->vdev), &vpci_dev->bus.parent_obj, errp);
}

static const DeviceProperty virtio_rng_pci_properties[] = {
    DEFINE_VIRTIO_PCI_IOEVENTFD(),
    DEFINE_VIRTIO_PCI_VECTORS(DEV_NVECTORS_UNSPECIFIED),
};

static void virtio_rng_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    k->realize = virtio_rng_pci_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    device_class_set_props(dc, virtio_rng_pci_properties);
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_RNG;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x00ff;
}

// Initialises the embedded device in place, so it shares the proxy's allocation and is ready for
// properties before realize.
static void virtio_rng_pci_instance_init(Object *obj)
{
    VirtIORngPCI *dev = reinterpret_cast<VirtIORngPCI *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_RNG);
}

static void virtio_rng_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_RNG,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtIORNG),
        .class_init = virtio_rng_class_init,
    };
    type_register_static(&info);
    static const VirtioPCITypeSet pci = {
        .base_name = TYPE_VIRTIO_RNG_PCI,
        .generic_name = "virtio-rng-pci",
        .transitional_name = "virtio-rng-pci-transitional",
        .non_transitional_name = "virtio-rng-pci-non-transitional",
        .instance_size = sizeof(VirtIORngPCI),
        .instance_init = virtio_rng_pci_instance_init,
        .class_init = virtio_rng_pci_class_init,
    };
    virtio_pci_types_register(&pci);
}

type_init(virtio_rng_register_types)
