// The virtio bus: plugging a model onto its transport, ioeventfd state and
// host notifiers, and the configuration-space accessors.
#include "hw/virtio/virtio-bus.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "hw/virtio/virtio-internal.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Ties a virtio device model to the transport it is plugged into, by walking from device to bus to
// the bus's parent, the proxy, and calling the hooks of the transport's bus class with that proxy.
// Plugging negotiates host features and picks the DMA address space. The ioeventfd functions share
// two fields on the bus, a started flag and a grab count, which together decide whether the
// device's own handlers run. Host notifiers are set up per queue through the transport's assign
// hook, and guest notifiers are set up across the queues plus the config interrupt. Configuration
// accesses go through a bounds-checked buffer held by the device.
VirtIODevice *virtio_bus_get_device(VirtioBus *bus)
{
    BusState *b = &bus->parent_obj;
    BusChildEntry *kid = b->children;
    if (!kid) return nullptr;
    // The bus holds one device at most.
    DeviceState *dev = kid->child;
    return dev ? VIRTIO_DEVICE(dev) : nullptr;
}

VirtioBus *virtio_device_bus(VirtIODevice *vdev)
{
    BusState *b = DEVICE(vdev)->parent_bus;
    return b ? VIRTIO_BUS(b) : nullptr;
}

VirtioBusClass *virtio_device_bus_class(VirtIODevice *vdev)
{
    BusState *b = DEVICE(vdev)->parent_bus;
    return b ? VIRTIO_BUS_GET_CLASS(b) : nullptr;
}

// The proxy is the transport-side device that owns the bus, so it is the bus's parent and not the
// device's own. Null when the device is not on a bus.
DeviceState *virtio_device_proxy(VirtIODevice *vdev)
{
    BusState *b = DEVICE(vdev)->parent_bus;
    return b ? b->parent : nullptr;
}

// Runs in a fixed order: transport pre-plug hook, device feature query, transport plugged hook,
// then the choice of DMA address space. A failure in one of the first three returns at once
// through errp, before dma_as is set here. The device must already sit on a bus, since the bus
// class is used without a null check.
void virtio_bus_device_plugged(VirtIODevice *vdev, Error **errp)
{
    DeviceState *proxy = virtio_device_proxy(vdev);
    VirtioBusClass *klass = virtio_device_bus_class(vdev);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    Error *err = nullptr;
    // Sampled before the feature query below, because that query can rewrite host_features and
    // drop the bit that was requested.
    bool has_iommu = virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM);

    if (klass->pre_plugged) {
        klass->pre_plugged(proxy, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    // The extended hook works on the whole feature set in place. The older hook handles just the
    // first word, so the second word is cleared on that path.
    if (vdc->get_features_ex) {
        vdc->get_features_ex(vdev, &vdev->host_features, &err);
    } else {
        assert(vdc->get_features != ((void *)0) && "vdc->get_features != ((void *)0)");
        vdev->host_features.w[0] = vdc->get_features(vdev, vdev->host_features.w[0], &err);
        vdev->host_features.w[1] = 0;
    }
    if (err) {
        error_propagate(errp, err);
        return;
    }
    if (klass->device_plugged) {
        klass->device_plugged(proxy, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    vdev->dma_as = &address_space_memory;
    if (has_iommu) {
        // Reads the bit again after the device and transport hooks have run, so it tells whether
        // the device kept it. It must be read before the next line sets the bit unconditionally.
        bool vdev_has_iommu = virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM);
        virtio_features_set(&vdev->host_features, VIRTIO_F_IOMMU_PLATFORM);
        if (klass->get_dma_as) {
            vdev->dma_as = klass->get_dma_as(proxy);
        }
        // A device that dropped the bit is still accepted if its DMA goes straight to system
        // memory, as no translation is needed then. It is refused only when the transport chose a
        // different address space.
        if (!vdev_has_iommu && vdev->dma_as != &address_space_memory) {
            error_setg(errp, "iommu_platform=true is not supported by the device");
            return;
        }
    }
}

void virtio_bus_device_unplugged(VirtIODevice *vdev)
{
    VirtioBusClass *klass = virtio_device_bus_class(vdev);
    if (klass && klass->device_unplugged) {
        klass->device_unplugged(virtio_device_proxy(vdev));
    }
}

// The ioeventfd handlers are stopped before the device state is reset, so they are not left
// running on queues that are being cleared. An empty bus is allowed.
void virtio_bus_reset(VirtioBus *bus)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    virtio_bus_stop_ioeventfd(bus);
    if (vdev) {
        virtio_reset(vdev);
    }
}

// Like the other get_vdev and set_vdev accessors below, this asserts that a device is plugged; an
// empty bus is a caller error here, not a reported failure.
uint16_t virtio_bus_get_vdev_id(VirtioBus *bus)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    assert(vdev);
    return vdev->device_id;
}

size_t virtio_bus_get_vdev_config_len(VirtioBus *bus)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    assert(vdev);
    return vdev->config_len;
}

uint64_t virtio_bus_get_vdev_bad_features(VirtioBus *bus)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    assert(vdev);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    // A device class without the hook counts as having no bad features.
    return k->bad_features ? k->bad_features(vdev) : 0;
}

void virtio_bus_get_vdev_config(VirtioBus *bus, uint8_t *config)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    assert(vdev);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->get_config) k->get_config(vdev, config);
}

void virtio_bus_set_vdev_config(VirtioBus *bus, uint8_t *config)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    assert(vdev);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->set_config) k->set_config(vdev, config);
}

// False when the device has no bus or the transport does not implement the hook.
bool virtio_bus_device_iommu_enabled(VirtIODevice *vdev)
{
    VirtioBusClass *klass = virtio_device_bus_class(vdev);
    return klass && klass->iommu_enabled && klass->iommu_enabled(virtio_device_proxy(vdev));
}

// ---------------------------------------------------------------------------
// ioeventfd

bool virtio_bus_ioeventfd_enabled(VirtioBus *bus)
{
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    DeviceState *proxy = bus->parent_obj.parent;
    return k->ioeventfd_assign && k->ioeventfd_enabled && k->ioeventfd_enabled(proxy);
}

// Idempotent: a second call returns 0 without touching the device. While the bus is grabbed, only
// the flag is set, and the last release then does the real start. If the device's start fails, the
// flag stays false, so a later call tries again.
int virtio_bus_start_ioeventfd(VirtioBus *bus)
{
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    if (!virtio_bus_ioeventfd_enabled(bus) || !vdev) {
        return -ENOSYS;
    }
    (void)k;
    if (bus->ioeventfd_started) {
        return 0;
    }
    if (!bus->ioeventfd_grabbed) {
        VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
        int r = vdc->start_ioeventfd(vdev);
        if (r < 0) {
            error_report("%s: failed. Fallback to userspace (slower).", "virtio_bus_start_ioeventfd");
            return r;
        }
    }
    bus->ioeventfd_started = true;
    return 0;
}

void virtio_bus_stop_ioeventfd(VirtioBus *bus)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    if (!bus->ioeventfd_started) {
        return;
    }
    // While grabbed, the device's handlers are already stopped, so clearing the flag is enough; it
    // also keeps the last release from restarting them.
    if (!bus->ioeventfd_grabbed && vdev) {
        VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
        vdc->stop_ioeventfd(vdev);
    }
    bus->ioeventfd_started = false;
}

// Takes the ioeventfds away from the device's own handlers. Grabs nest, and each successful one
// needs a matching virtio_bus_release_ioeventfd.
int virtio_bus_grab_ioeventfd(VirtioBus *bus)
{
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    if (!k->ioeventfd_assign) {
        return -ENOSYS;
    }
    // The stop must come before the count is raised, because it skips the device's handler once
    // the count is nonzero. Stopping clears the flag, so it is set again to record that the last
    // release has to restart. For example, started with two grabs gives count 2; the first release
    // only drops it to 1, the second reaches 0 and restarts.
    if (bus->ioeventfd_grabbed == 0 && bus->ioeventfd_started) {
        virtio_bus_stop_ioeventfd(bus);
        bus->ioeventfd_started = true;
    }
    bus->ioeventfd_grabbed++;
    return 0;
}

void virtio_bus_release_ioeventfd(VirtioBus *bus)
{
    assert(bus->ioeventfd_grabbed != 0 && "bus->ioeventfd_grabbed != 0");
    if (--bus->ioeventfd_grabbed == 0 && bus->ioeventfd_started) {
        // Cleared first because virtio_bus_start_ioeventfd returns early when the flag is set,
        // which would leave the device's handlers stopped.
        bus->ioeventfd_started = false;
        virtio_bus_start_ioeventfd(bus);
    }
}

// Assigning creates the queue's notifier and then hands it to the transport; if the transport
// refuses, the notifier is cleaned up here. Deassigning only detaches it and leaves it open, so
// the caller must follow with virtio_bus_cleanup_host_notifier.
int virtio_bus_set_host_notifier(VirtioBus *bus, int n, bool assign)
{
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    DeviceState *proxy = bus->parent_obj.parent;
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    if (!k->ioeventfd_assign || !vdev) {
        return -ENOSYS;
    }
    VirtQueue *vq = virtio_get_queue(vdev, n);
    EventNotifier *notifier = virtio_queue_get_host_notifier(vq);
    int r = 0;
    if (assign) {
        r = event_notifier_init(notifier, 1);
        if (r < 0) {
            error_report("%s: unable to init event notifier: %s (%d)", "virtio_bus_set_host_notifier",
                         strerror(-r), r);
            return r;
        }
        r = k->ioeventfd_assign(proxy, notifier, n, true);
        if (r < 0) {
            error_report("%s: unable to assign ioeventfd: %d", "virtio_bus_set_host_notifier", r);
            virtio_bus_cleanup_host_notifier(bus, n);
            return r;
        }
    } else {
        k->ioeventfd_assign(proxy, notifier, n, false);
    }
    virtio_queue_set_host_notifier_enabled(vq, assign);
    return 0;
}

// Call after the notifier is detached from the transport: the pending event is read first, and the
// notifier is closed only then.
void virtio_bus_cleanup_host_notifier(VirtioBus *bus, int n)
{
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    VirtQueue *vq = virtio_get_queue(vdev, n);
    EventNotifier *notifier = virtio_queue_get_host_notifier(vq);
    // A kick that arrived while switching is not lost.
    virtio_queue_host_notifier_read(notifier);
    event_notifier_cleanup(notifier);
}

// ---------------------------------------------------------------------------
// Configuration space

static uint32_t config_read(VirtIODevice *vdev, uint32_t addr, unsigned size, bool le)
{
    (void)le;  // the target is little-endian: both forms read the same
    // The sum is done in 64 bits so that a high address cannot wrap: 0xfffffffe plus 4 gives
    // 0x100000002, not 2. With config_len 8, a four-byte read at 4 passes and one at 5 is
    // rejected. A rejected read gives all ones, whatever its size.
    if ((uint64_t)addr + size > vdev->config_len) {
        return 0xffffffff;
    }
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    // Refreshes the whole buffer from the device before each read, so the value is current rather
    // than left from an earlier access.
    if (k->get_config) k->get_config(vdev, vdev->config);
    // Zeroed so that one- and two-byte reads come back zero-extended.
    uint32_t v = 0;
    memcpy(&v, vdev->config + addr, size);
    return v;
}

static void config_write(VirtIODevice *vdev, uint32_t addr, uint32_t data, unsigned size)
{
    if ((uint64_t)addr + size > vdev->config_len) {
        return;
    }
    // Copies the low-order bytes of data: a one-byte write of 0x1234 stores 0x34. The device hook
    // then gets the whole buffer, not just the changed range. An out-of-range write is dropped
    // without calling it.
    memcpy(vdev->config + addr, &data, size);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->set_config) k->set_config(vdev, vdev->config);
}

uint32_t virtio_config_readb(VirtIODevice *vdev, uint32_t addr) { return config_read(vdev, addr, 1, false); }
uint32_t virtio_config_readw(VirtIODevice *vdev, uint32_t addr) { return config_read(vdev, addr, 2, false); }
uint32_t virtio_config_readl(VirtIODevice *vdev, uint32_t addr) { return config_read(vdev, addr, 4, false); }
void virtio_config_writeb(VirtIODevice *vdev, uint32_t addr, uint32_t data) { config_write(vdev, addr, data, 1); }
void virtio_config_writew(VirtIODevice *vdev, uint32_t addr, uint32_t data) { config_write(vdev, addr, data, 2); }
void virtio_config_writel(VirtIODevice *vdev, uint32_t addr, uint32_t data) { config_write(vdev, addr, data, 4); }
uint32_t virtio_config_modern_readb(VirtIODevice *vdev, uint32_t addr) { return config_read(vdev, addr, 1, true); }
uint32_t virtio_config_modern_readw(VirtIODevice *vdev, uint32_t addr) { return config_read(vdev, addr, 2, true); }
uint32_t virtio_config_modern_readl(VirtIODevice *vdev, uint32_t addr) { return config_read(vdev, addr, 4, true); }
void virtio_config_modern_writeb(VirtIODevice *vdev, uint32_t addr, uint32_t data) { config_write(vdev, addr, data, 1); }
void virtio_config_modern_writew(VirtIODevice *vdev, uint32_t addr, uint32_t data) { config_write(vdev, addr, data, 2); }
void virtio_config_modern_writel(VirtIODevice *vdev, uint32_t addr, uint32_t data) { config_write(vdev, addr, data, 4); }

// ---------------------------------------------------------------------------

static char *virtio_bus_get_dev_path(DeviceState *dev)
{
    BusState *bus = dev->parent_bus;
    DeviceState *proxy = bus ? bus->parent : nullptr;
    return proxy ? ydev_get_dev_path(proxy) : nullptr;
}

static char *virtio_bus_get_fw_dev_path(DeviceState *dev)
{
    (void)dev;
    return nullptr;
}

static void virtio_bus_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    BusClass *bc = BUS_CLASS(klass);
    bc->get_dev_path = virtio_bus_get_dev_path;
    bc->get_fw_dev_path = virtio_bus_get_fw_dev_path;
}

static void virtio_bus_register_types(void)
{
    // The type is abstract: only subtypes supplied by transports can be instantiated, and they
    // fill in the class hooks used above.
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(VirtioBus),
        .abstract = true,
        .class_size = sizeof(VirtioBusClass),
        .class_init = virtio_bus_class_init,
    };
    type_register_static(&info);
}

type_init(virtio_bus_register_types)

int virtio_bus_set_guest_notifiers(VirtIODevice *vdev, int nvqs, bool assign)
{
    int n, r;
    for (n = 0; n < nvqs; n++) {
        // The first queue with size zero ends the walk, so queues in use must be numbered without
        // gaps.
        if (!virtio_queue_get_num(vdev, n)) break;
        r = virtio_set_guest_notifier(vdev, n, assign, false);
        if (r < 0) goto undo;
    }
    // The config change interrupt has its own notifier under a special index, and is set after the
    // queues.
    r = virtio_set_guest_notifier(vdev, VIRTIO_CONFIG_IRQ_IDX, assign, false);
    if (r < 0) goto undo;
    return 0;
undo:
    // Only assignment can be rolled back, so a failure while deassigning aborts here. The rollback
    // starts below the entry that failed: if queue 2 fails, n is 2 and queues 1 and 0 are undone.
    // If the config notifier fails, n is the number of queues set, and all of those are undone.
    assert(assign && "assign");
    while (--n >= 0) virtio_set_guest_notifier(vdev, n, false, false);
    return r;
}

// Reports the error here and also returns the nonzero code, so callers need only pass the code on.
int virtio_bus_save_extra_state(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque)
{
    Error *err = nullptr;
    int ret = vmstate_save_state(f, vmsd, opaque, nullptr, &err);
    if (ret && err) error_report_err(err);
    return ret;
}

int virtio_bus_load_extra_state(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque)
{
    Error *err = nullptr;
    // State is loaded as version 1, so the description passed in must accept that version.
    int ret = vmstate_load_state(f, vmsd, opaque, 1, &err);
    if (ret && err) error_report_err(err);
    return ret;
}
