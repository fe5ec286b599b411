// "virtio-pmem": a host memory backend shown to the guest as persistent
// memory. The memory-device layer maps the backend into the machine's
// device-memory window (through "virtio-pmem-pci", a "virtio-md-pci");
// the device tells the guest where and how large it is, and flushes the
// backing file to stable storage on request, on the worker pool.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>

#include "backends/hostmem.h"
#include "hw/core/ydev-properties.h"
#include "hw/mem/memory-device.h"
#include "hw/virtio/virtio-md-pci.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio.h"
#include "system/memory.h"
#include "util/aio-wait.h"
#include "util/main-loop.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/thread-pool.h"
#include "yapi/yapi-types-machine.h"

#define TYPE_VIRTIO_PMEM "virtio-pmem"
#define TYPE_VIRTIO_PMEM_PCI "virtio-pmem-pci-base"
#define VIRTIO_ID_PMEM 27
// Two 64-bit fields, the start address at offset 0 and the size at offset 8, which
// virtio_pmem_get_config fills completely.
#define VIRTIO_PMEM_CONFIG_SIZE 16

typedef struct VirtIOPMEM {
    VirtIODevice parent_obj;
    VirtQueue *rq_vq;
    uint64_t start;  // "memaddr"
    HostMemoryBackend *memdev;
    // Outstanding flushes plus one reference held by the realized device. It is a plain int
    // without a lock, so worker_cb, which runs on a pool thread, must not touch it.
    int inflight;
} VirtIOPMEM;

// The PCI proxy reaches the device through these two hooks, not through direct calls, so a derived
// device type can replace either one.
typedef struct VirtIOPMEMClass {
    VirtioDeviceClass parent_class;
    MemoryRegion *(*get_memory_region)(VirtIOPMEM *pmem, Error **errp);
    void (*fill_device_info)(const VirtIOPMEM *pmem, VirtioPMEMDeviceInfo *vi);
} VirtIOPMEMClass;

#define VIRTIO_PMEM(obj) OBJECT_CHECK(VirtIOPMEM, (obj), TYPE_VIRTIO_PMEM)
#define VIRTIO_PMEM_GET_CLASS(obj) OBJECT_GET_CLASS(VirtIOPMEMClass, (obj), TYPE_VIRTIO_PMEM)

// State of one guest request, allocated by virtqueue_pop and owned by the flush path until
// done_cb, or the error branch, frees it. It carries all that worker_cb needs, so the worker never
// looks at the device.
typedef struct PmemFlushJob {
    VirtQueueElement elem;  // first: popped as one block
    int fd;
    void *host;  // the mapping, flushed when the RAM block keeps no descriptor
    size_t len;
    VirtIOPMEM *pmem;
    uint32_t req;
    uint32_t resp;
} PmemFlushJob;

// Runs on a pool thread because both calls block until the data has been written back. Failure
// travels in job->resp as 1, with 0 for success; the return value is constant and done_cb ignores
// it.
static int worker_cb(void *opaque)
{
    PmemFlushJob *job = (PmemFlushJob *)opaque;
    // The file backend maps its file and keeps no descriptor: its shared
    // mapping is written back instead.
    int err = job->fd >= 0 ? fdatasync(job->fd) : msync(job->host, job->len, MS_SYNC);
    job->resp = err != 0 ? 1 : 0;
    return 0;
}

// Completion half of a flush: it puts the result into guest byte order, returns the element to the
// queue and releases the job.
static void done_cb(void *opaque, int ret)
{
    (void)ret;
    PmemFlushJob *job = (PmemFlushJob *)opaque;
    VirtIOPMEM *pmem = job->pmem;
    VirtIODevice *vdev = VIRTIO_DEVICE(pmem);
    uint32_t resp = job->resp;
    if (virtio_is_big_endian(vdev)) {
        resp = GUINT32_TO_BE(resp);
    } else {
        resp = GUINT32_TO_LE(resp);
    }
    // Copies at most four bytes and returns how many fitted. That count goes into the used ring,
    // so a shorter guest buffer is reported with its true length.
    size_t len = iov_from_buf(job->elem.in_sg, job->elem.in_num, 0, &resp, sizeof resp);
    // The element lives inside the job, so the push has to come before g_free, and the
    // notification follows the push so that the guest finds the entry when it looks.
    virtqueue_push(pmem->rq_vq, &job->elem, (unsigned)len);
    virtio_notify(vdev, pmem->rq_vq);
    g_free(job);
    // Reaches zero only once unrealize has dropped the device's own reference. With one flush
    // pending, normal running goes 2 to 1 and wakes nobody; during unrealize it goes 1 to 0 and
    // wakes the waiter.
    if (--pmem->inflight == 0) aio_wait_kick();
}

// Queue handler that starts a flush and returns without waiting. The request's contents are not
// read: any element with a buffer in each direction flushes the whole backend.
static void virtio_pmem_flush(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOPMEM *pmem = VIRTIO_PMEM(vdev);
    // The size passed covers the whole job, not just the element, so one allocation holds both.
    // Null means the queue was empty.
    auto *job = (PmemFlushJob *)virtqueue_pop(vq, sizeof(PmemFlushJob));
    if (!job) return;
    // A request needs at least one buffer the device can read and one it can write, since the
    // response has nowhere else to go. A malformed element is detached with length 0 and freed
    // here, because done_cb will never see it.
    if (job->elem.in_num < 1 || job->elem.out_num < 1) {
        virtio_error(vdev, "virtio-pmem request not proper");
        virtqueue_detach_element(vq, &job->elem, 0);
        g_free(job);
        return;
    }
    MemoryRegion *mr = host_memory_backend_get_memory(pmem->memdev);
    // A negative descriptor makes worker_cb use msync on the host pointer and length gathered
    // next.
    job->fd = memory_region_get_fd(mr);
    job->host = memory_region_get_ram_ptr(mr);
    job->len = memory_region_size(mr);
    job->pmem = pmem;
    // Counted before the job is submitted, so unrealize can't miss it and done_cb always has a
    // matching increment to undo.
    pmem->inflight++;
    thread_pool_submit_aio(worker_cb, job, done_cb, job);
}

// Builds the configuration space afresh on each call. Both values are converted to the byte order
// the guest expects; in little-endian order a start of 0x100000000 is stored as 00 00 00 00 01 00
// 00 00.
static void virtio_pmem_get_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtIOPMEM *pmem = VIRTIO_PMEM(vdev);
    uint64_t start = pmem->start;
    uint64_t size = memory_region_size(host_memory_backend_get_memory(pmem->memdev));
    if (virtio_is_big_endian(vdev)) {
        start = GUINT64_TO_BE(start);
        size = GUINT64_TO_BE(size);
    } else {
        start = GUINT64_TO_LE(start);
        size = GUINT64_TO_LE(size);
    }
    memcpy(config, &start, 8);
    memcpy(config + 8, &size, 8);
}

static uint64_t virtio_pmem_get_features(VirtIODevice *vdev, uint64_t f, Error **errp)
{
    (void)vdev;
    (void)errp;
    // Passes the offered set through unchanged, so this device adds no feature bits of its own and
    // cannot fail here.
    return f;
}

// Both checks on the backend come before anything is claimed or created, so a failed realize
// leaves nothing to undo.
static void virtio_pmem_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOPMEM *pmem = VIRTIO_PMEM(dev);
    if (!pmem->memdev) {
        error_setg(errp, "virtio-pmem memdev not set");
        return;
    }
    if (host_memory_backend_is_mapped(pmem->memdev)) {
        error_setg(errp, "can't use already busy memdev: %s",
                   object_get_canonical_path_component(OBJECT(pmem->memdev)));
        return;
    }
    // Claims the backend, so a second device given the same memdev fails the check above.
    // Unrealize gives it back.
    host_memory_backend_set_mapped(pmem->memdev, true);
    virtio_init(vdev, VIRTIO_ID_PMEM, VIRTIO_PMEM_CONFIG_SIZE);
    pmem->rq_vq = virtio_add_queue(vdev, 128, virtio_pmem_flush);
    // The starting reference keeps the count above zero while the device is realized; unrealize
    // drops it.
    pmem->inflight = 1;
}

static void virtio_pmem_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOPMEM *pmem = VIRTIO_PMEM(dev);
    // Every flush in flight answers first.
    pmem->inflight--;
    // Waits while polling the event loop, so the pending done_cb calls can run and bring the count
    // down. The teardown below must stay after it: worker_cb still uses the backend's memory, and
    // done_cb still pushes to rq_vq.
    AIO_WAIT_WHILE_POLL(nullptr, pmem->inflight > 0);
    host_memory_backend_set_mapped(pmem->memdev, false);
    virtio_delete_queue(pmem->rq_vq);
    virtio_cleanup(vdev);
}

// Expects memdev to be set, as it is after a successful realize. The canonical path is a newly
// allocated string that then belongs to vi.
static void virtio_pmem_fill_device_info(const VirtIOPMEM *pmem, VirtioPMEMDeviceInfo *vi)
{
    vi->memaddr = pmem->start;
    vi->size = memory_region_size(host_memory_backend_get_memory(pmem->memdev));
    vi->memdev = object_get_canonical_path(OBJECT(pmem->memdev));
}

// Makes its own check for a missing backend and does not rely on realize having run, so callers
// must be ready for null with errp set.
static MemoryRegion *virtio_pmem_get_memory_region(VirtIOPMEM *pmem, Error **errp)
{
    if (!pmem->memdev) {
        error_setg(errp, "'%s' property must be set", "memdev");
        return nullptr;
    }
    return host_memory_backend_get_memory(pmem->memdev);
}

static const DeviceProperty virtio_pmem_properties[] = {
    DEFINE_PROP_UINT64("memaddr", VirtIOPMEM, start, 0),
    DEFINE_PROP_LINK("memdev", VirtIOPMEM, memdev, TYPE_MEMORY_BACKEND, HostMemoryBackend *),
};

// Installs the virtio callbacks and also the two hooks in VirtIOPMEMClass that the PCI proxy
// calls.
static void virtio_pmem_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    VirtIOPMEMClass *vpc = (VirtIOPMEMClass *)klass;
    device_class_set_props(dc, virtio_pmem_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    vdc->realize = virtio_pmem_realize;
    vdc->unrealize = virtio_pmem_unrealize;
    vdc->get_config = virtio_pmem_get_config;
    vdc->get_features = virtio_pmem_get_features;
    vpc->fill_device_info = virtio_pmem_fill_device_info;
    vpc->get_memory_region = virtio_pmem_get_memory_region;
}

// --- PCI proxy: a virtio memory device ---

typedef struct VirtIOPMEMPCI {
    VirtioPCIProxy parent_obj;
    VirtIOPMEM vdev;
} VirtIOPMEMPCI;

// Works as a plain cast because the interface pointer and the proxy object share one address.
// Constness is dropped here, so the read-only callbacks have to avoid writing through the result.
static VirtIOPMEMPCI *to_pci(const MemoryDeviceState *md) { return (VirtIOPMEMPCI *)md; }

// Forces modern-only operation before the inner device is realized on the proxy's bus, overriding
// whatever was configured. Errors from the device, such as a missing or busy memdev, reach the
// caller through errp.
static void virtio_pmem_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtIOPMEMPCI *dev = reinterpret_cast<VirtIOPMEMPCI *>(vpci_dev);
    vpci_dev->disable_legacy = ON_OFF_AUTO_ON_;
    vpci_dev->disable_modern = false;
    ydev_realize(DEVICE(&dev->vdev), &vpci_dev->bus.parent_obj, errp);
}

static void virtio_pmem_pci_set_addr(MemoryDeviceState *md, uint64_t addr, Error **errp)
{
    // Goes through the property by name on the proxy, while the field behind it, start, belongs to
    // the embedded device. The proxy object therefore has to expose the same name.
    object_property_set_uint(OBJECT(md), "memaddr", addr, errp);
}

static uint64_t virtio_pmem_pci_get_addr(const MemoryDeviceState *md)
{
    // A failed lookup would be a programming error, so it aborts instead of returning a made-up
    // address.
    return object_property_get_uint(OBJECT(md), "memaddr", &error_abort);
}

static MemoryRegion *virtio_pmem_pci_get_memory_region(MemoryDeviceState *md, Error **errp)
{
    VirtIOPMEM *pmem = &to_pci(md)->vdev;
    return VIRTIO_PMEM_GET_CLASS(pmem)->get_memory_region(pmem, errp);
}

// The plugged size is the full size of the backend. Without a backend it returns 0 and errp
// carries the reason, so 0 alone does not say what went wrong.
static uint64_t virtio_pmem_pci_get_plugged_size(const MemoryDeviceState *md, Error **errp)
{
    VirtIOPMEM *pmem = &to_pci(md)->vdev;
    MemoryRegion *mr = VIRTIO_PMEM_GET_CLASS(pmem)->get_memory_region(pmem, errp);
    return mr ? memory_region_size(mr) : 0;
}

// Joins details from two objects: the id comes from the proxy, the address, size and backend path
// from the inner device.
static void virtio_pmem_pci_fill_device_info(const MemoryDeviceState *md, MemoryDeviceInfo *info)
{
    VirtIOPMEMPCI *dev = to_pci(md);
    VirtioPMEMDeviceInfo *vi = g_new0(VirtioPMEMDeviceInfo, 1);
    DeviceState *ydev = DEVICE(dev);
    // The structure starts zeroed, so a device created without an id leaves vi->id null.
    if (ydev->id) vi->id = g_strdup(ydev->id);
    VIRTIO_PMEM_GET_CLASS(&dev->vdev)->fill_device_info(&dev->vdev, vi);
    // Hands vi over to info. The type tag must match the union member filled here, as readers use
    // it to choose the member.
    info->u.virtio_pmem.data = vi;
    info->type = MEMORY_DEVICE_INFO_KIND_VIRTIO_PMEM;
}

static void virtio_pmem_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    // The cast yields null for a class that lacks the interface, and the assignments below need
    // it. The type set lists no interfaces, so it has to come from the parent type.
    MemoryDeviceClass *mdc = (MemoryDeviceClass *)object_class_dynamic_cast(klass, TYPE_MEMORY_DEVICE);
    k->realize = virtio_pmem_pci_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x00ff;
    mdc->get_addr = virtio_pmem_pci_get_addr;
    mdc->set_addr = virtio_pmem_pci_set_addr;
    mdc->get_plugged_size = virtio_pmem_pci_get_plugged_size;
    mdc->get_memory_region = virtio_pmem_pci_get_memory_region;
    mdc->fill_device_info = virtio_pmem_pci_fill_device_info;
}

static void virtio_pmem_pci_instance_init(Object *obj)
{
    VirtIOPMEMPCI *dev = reinterpret_cast<VirtIOPMEMPCI *>(obj);
    // Sets up the embedded device in place, which is why the call needs its size as well as its
    // type name.
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_PMEM);
}

static void virtio_pmem_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_PMEM,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtIOPMEM),
        .class_size = sizeof(VirtIOPMEMClass),
        .class_init = virtio_pmem_class_init,
    };
    type_register_static(&info);
    // The class size is that of the parent's class structure, because this proxy adds no class
    // fields of its own. Members not named here are null.
    static const VirtioPCITypeSet pci = {
        .base_name = TYPE_VIRTIO_PMEM_PCI,
        .generic_name = "virtio-pmem-pci",
        .parent = TYPE_VIRTIO_MD_PCI,
        .instance_size = sizeof(VirtIOPMEMPCI),
        .class_size = sizeof(VirtIOMDPCIClass),
        .instance_init = virtio_pmem_pci_instance_init,
        .class_init = virtio_pmem_pci_class_init,
    };
    virtio_pci_types_register(&pci);
}

type_init(virtio_pmem_register_types)
