// "virtio-rtc-device": one UTC clock (id 0) that the guest reads by request:
// the host's wall-clock time in nanoseconds since 1970. No configuration
// space, no feature bits, no alarm. "virtio-rtc-pci" is its PCI proxy.
#include <string.h>

#include <glib.h>

#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-vmstate.h"
#include "hw/virtio/virtio.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/timer.h"

// Answers guest clock requests synchronously on a single queue, with no state kept between
// requests. The queue handler pops each element, copies at most 16 request bytes into a local
// buffer, lets virtio_rtc_answer build the reply, then writes it to the element's writable buffers
// and notifies the guest. Malformed elements put the device in error and end the loop. The PCI
// proxy embeds the device and realizes it on its own bus.
#define TYPE_VIRTIO_RTC "virtio-rtc-device"
#define TYPE_VIRTIO_RTC_PCI "virtio-rtc-pci-base"
#define VIRTIO_ID_CLOCK 17

enum {
    VIRTIO_RTC_REQ_READ = 0x0001,
    VIRTIO_RTC_REQ_CFG = 0x1000,
    VIRTIO_RTC_REQ_CLOCK_CAP = 0x1001,
    VIRTIO_RTC_REQ_CROSS_CAP = 0x1002,
};

// Reply status codes. All fit in one byte, so the code sets only resp[0] and leaves the other
// header bytes zero.
enum {
    VIRTIO_RTC_S_OK = 0,
    VIRTIO_RTC_S_EOPNOTSUPP = 2,
    VIRTIO_RTC_S_ENODEV = 3,
    VIRTIO_RTC_S_EINVAL = 4,
};

typedef struct VirtIORTC {
    VirtIODevice parent_obj;
    VirtQueue *vq;
} VirtIORTC;

#define VIRTIO_RTC(obj) OBJECT_CHECK(VirtIORTC, (obj), TYPE_VIRTIO_RTC)

// Builds the answer to one request of LEN bytes into RESP; returns its length.
static size_t virtio_rtc_answer(const uint8_t *req, size_t len, uint8_t resp[16])
{
    // Fields are little-endian and assembled bytewise, so host byte order does not matter: bytes
    // 01 10 give 0x1001, the clock capability request.
    uint16_t type = (uint16_t)(req[0] | req[1] << 8);
    // The clock id lies beyond the 8-byte header. A shorter request reads as clock 0 here, so the
    // cases that need an id check len themselves.
    uint16_t clock = len >= 16 ? (uint16_t)(req[8] | req[9] << 8) : 0;
    // Clearing the whole reply makes the default status OK and keeps stale stack bytes from
    // reaching the guest in fields no case sets.
    memset(resp, 0, 16);
    switch (type) {
    case VIRTIO_RTC_REQ_READ:
        // Failed reads return just the 8-byte header; a successful one adds the 8-byte time after
        // it.
        if (len < 16) {
            resp[0] = VIRTIO_RTC_S_EINVAL;
            return 8;
        }
        if (clock != 0) {
            resp[0] = VIRTIO_RTC_S_ENODEV;
            return 8;
        }
        {
            uint64_t now = GUINT64_TO_LE((uint64_t)yavo_clock_get_ns(YAVO_CLOCK_HOST));
            // resp + 8 has no guaranteed 64-bit alignment, so the value is copied rather than
            // stored through a cast pointer.
            memcpy(resp + 8, &now, 8);
        }
        return 16;
    // Takes no clock id, so the bare 8-byte header is enough.
    case VIRTIO_RTC_REQ_CFG:
        resp[8] = 1;  // one clock
        return 16;
    case VIRTIO_RTC_REQ_CLOCK_CAP:
    case VIRTIO_RTC_REQ_CROSS_CAP:
        if (len < 16) {
            resp[0] = VIRTIO_RTC_S_EINVAL;
            return 8;
        }
        // Clock 0 is UTC without smearing, flags or cross-timestamping.
        if (clock != 0) resp[0] = VIRTIO_RTC_S_ENODEV;
        // Unlike a failed read, an unknown clock still gets the full 16 bytes here, with the body
        // left zero.
        return 16;
    default:
        resp[0] = VIRTIO_RTC_S_EOPNOTSUPP;
        return 8;
    }
}

// Drains the queue until the pop returns null. Each popped element is owned here and must be freed
// on every path, after either a push or a detach.
static void virtio_rtc_handle_request(VirtIODevice *vdev, VirtQueue *vq)
{
    for (;;) {
        auto *elem = (VirtQueueElement *)virtqueue_pop(vq, sizeof(VirtQueueElement));
        if (!elem) return;
        // A request needs a readable part for the question and a writable part for the answer.
        // Without both, the element is detached, not pushed, so the guest gets no completion for
        // it.
        if (!elem->out_num || !elem->in_num) {
            virtio_error(vdev, "virtio-rtc: request missing in/out buffers");
            virtqueue_detach_element(vq, elem, 0);
            g_free(elem);
            return;
        }
        uint8_t req[16] = {};
        // Copies at most 16 bytes and ignores any excess; a shorter request leaves the tail of req
        // zero. A 12-byte request gives len 12, which a read answers with EINVAL.
        size_t len = iov_to_buf(elem->out_sg, elem->out_num, 0, req, sizeof req);
        // virtio_rtc_answer reads the type without a length check, so requests under the 8-byte
        // header must stop here.
        if (iov_size(elem->out_sg, elem->out_num) < 8) {
            virtio_error(vdev, "virtio-rtc: request header too short");
            virtqueue_detach_element(vq, elem, 0);
            g_free(elem);
            return;
        }
        uint8_t resp[16];
        size_t n = virtio_rtc_answer(req, len, resp);
        // The copy stops at the end of the guest's buffers, so the length pushed is what was
        // really written: a 16-byte reply into 8 bytes reports 8.
        size_t written = iov_from_buf(elem->in_sg, elem->in_num, 0, resp, n);
        virtqueue_push(vq, elem, (unsigned)written);
        virtio_notify(vdev, vq);
        g_free(elem);
    }
}

// Passes the offered bits through; the device adds none of its own.
static uint64_t virtio_rtc_get_features(VirtIODevice *vdev, uint64_t f, Error **errp)
{
    (void)vdev;
    (void)errp;
    return f;
}

static void virtio_rtc_device_realize(DeviceState *dev, Error **errp)
{
    (void)errp;
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIORTC *s = VIRTIO_RTC(dev);
    virtio_init(vdev, VIRTIO_ID_CLOCK, 0);
    s->vq = virtio_add_queue(vdev, 64, virtio_rtc_handle_request);
}

static void virtio_rtc_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIORTC *s = VIRTIO_RTC(dev);
    virtio_delete_queue(s->vq);
    virtio_cleanup(vdev);
}

VIRTIO_DEVICE_VMSD(vmstate_virtio_rtc, "virtio-rtc");

static void virtio_rtc_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    dc->vmsd = &vmstate_virtio_rtc;
    vdc->realize = virtio_rtc_device_realize;
    vdc->unrealize = virtio_rtc_device_unrealize;
    vdc->get_features = virtio_rtc_get_features;
}

// --- PCI proxy ---

typedef struct VirtIORTCPCI {
    // Must stay first, because the proxy pointer is cast directly to this struct.
    VirtioPCIProxy parent_obj;
    VirtIORTC vdev;
} VirtIORTCPCI;

static void virtio_rtc_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtIORTCPCI *dev = reinterpret_cast<VirtIORTCPCI *>(vpci_dev);
    ydev_realize(DEVICE(&dev->vdev), &vpci_dev->bus.parent_obj, errp);
}

static void virtio_rtc_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    k->realize = virtio_rtc_pci_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    // Modern virtio PCI ids are 0x1040 plus the virtio device id, here 0x1040 + 17 = 0x1051.
    pcidev_k->device_id = 0x1040 + VIRTIO_ID_CLOCK;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x0803;
}

static void virtio_rtc_pci_instance_init(Object *obj)
{
    VirtIORTCPCI *dev = reinterpret_cast<VirtIORTCPCI *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_RTC);
}

static void virtio_rtc_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_RTC,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtIORTC),
        .class_init = virtio_rtc_class_init,
    };
    type_register_static(&info);
    // Only a non-transitional name is registered, so there is no legacy or generic variant as the
    // rng proxy has.
    static const VirtioPCITypeSet pci = {
        .base_name = TYPE_VIRTIO_RTC_PCI,
        .non_transitional_name = "virtio-rtc-pci",
        .instance_size = sizeof(VirtIORTCPCI),
        .instance_init = virtio_rtc_pci_instance_init,
        .class_init = virtio_rtc_pci_class_init,
    };
    virtio_pci_types_register(&pci);
}

type_init(virtio_rtc_register_types)
