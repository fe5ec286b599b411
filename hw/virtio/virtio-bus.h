// The virtio bus: the seam between a transport (PCI proxy, MMIO window)
// and the one virtio device model plugged on it. The core reaches the
// transport only through the hooks of VirtioBusClass; the transport reaches
// the device through the operations below.
#pragma once

#include "hw/virtio/virtio.h"

#define TYPE_VIRTIO_BUS "virtio-bus"

struct VirtioBus {
    BusState parent_obj;
    bool ioeventfd_started;
    int ioeventfd_grabbed;
};

typedef struct VirtioBusClass {
    BusClass parent;
    void (*notify)(DeviceState *d, uint16_t vector);
    void (*save_config)(DeviceState *d, YAVOFile *f);
    void (*save_queue)(DeviceState *d, int n, YAVOFile *f);
    int (*save_extra_state)(DeviceState *d, YAVOFile *f);
    int (*load_config)(DeviceState *d, YAVOFile *f);
    int (*load_queue)(DeviceState *d, int n, YAVOFile *f);
    int (*load_done)(DeviceState *d, YAVOFile *f);
    int (*load_extra_state)(DeviceState *d, YAVOFile *f);
    bool (*has_extra_state)(DeviceState *d);
    bool (*query_guest_notifiers)(DeviceState *d);
    int (*set_guest_notifiers)(DeviceState *d, int nvqs, bool assign);
    int (*set_host_notifier_mr)(DeviceState *d, int n, MemoryRegion *mr, bool assign);
    void (*vmstate_change)(DeviceState *d, bool running);
    void (*pre_plugged)(DeviceState *d, Error **errp);
    void (*device_plugged)(DeviceState *d, Error **errp);
    void (*device_unplugged)(DeviceState *d);
    int (*query_nvectors)(DeviceState *d);
    // The most interrupt vectors the transport can give a device (0: no
    // vectors asked of it are checked).
    unsigned max_nvectors;
    bool (*ioeventfd_enabled)(DeviceState *d);
    int (*ioeventfd_assign)(DeviceState *d, EventNotifier *notifier, int n, bool assign);
    bool (*queue_enabled)(DeviceState *d, int n);
    bool has_variable_vring_alignment;
    GuestAddressSpace *(*get_dma_as)(DeviceState *d);
    bool (*iommu_enabled)(DeviceState *d);
} VirtioBusClass;

YOM_DECLARE_CHECKERS(VirtioBus, VirtioBusClass, VIRTIO_BUS, TYPE_VIRTIO_BUS)

void virtio_bus_device_plugged(VirtIODevice *vdev, Error **errp);
void virtio_bus_device_unplugged(VirtIODevice *vdev);
void virtio_bus_reset(VirtioBus *bus);
VirtIODevice *virtio_bus_get_device(VirtioBus *bus);
uint16_t virtio_bus_get_vdev_id(VirtioBus *bus);
size_t virtio_bus_get_vdev_config_len(VirtioBus *bus);
uint64_t virtio_bus_get_vdev_bad_features(VirtioBus *bus);
void virtio_bus_get_vdev_config(VirtioBus *bus, uint8_t *config);
void virtio_bus_set_vdev_config(VirtioBus *bus, uint8_t *config);
bool virtio_bus_device_iommu_enabled(VirtIODevice *vdev);

bool virtio_bus_ioeventfd_enabled(VirtioBus *bus);
int virtio_bus_start_ioeventfd(VirtioBus *bus);
void virtio_bus_stop_ioeventfd(VirtioBus *bus);
int virtio_bus_grab_ioeventfd(VirtioBus *bus);
void virtio_bus_release_ioeventfd(VirtioBus *bus);
int virtio_bus_set_host_notifier(VirtioBus *bus, int n, bool assign);
void virtio_bus_cleanup_host_notifier(VirtioBus *bus, int n);

// What the transports (PCI, MMIO) share. Assigns (or releases) the guest
// notifiers of the first NVQS queues that have a ring and of the
// configuration interrupt; a failed assignment releases the queues' ones
// again and returns the error.
int virtio_bus_set_guest_notifiers(VirtIODevice *vdev, int nvqs, bool assign);
// Saves or loads (version 1) a transport's extra state described by VMSD,
// reporting what fails.
int virtio_bus_save_extra_state(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque);
int virtio_bus_load_extra_state(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque);

// The bus a device sits on and its transport (the proxy that owns the bus).
VirtioBus *virtio_device_bus(VirtIODevice *vdev);
VirtioBusClass *virtio_device_bus_class(VirtIODevice *vdev);
DeviceState *virtio_device_proxy(VirtIODevice *vdev);

// Configuration space accessors: out-of-range reads give all ones, writes
// out of range are dropped.
uint32_t virtio_config_readb(VirtIODevice *vdev, uint32_t addr);
uint32_t virtio_config_readw(VirtIODevice *vdev, uint32_t addr);
uint32_t virtio_config_readl(VirtIODevice *vdev, uint32_t addr);
void virtio_config_writeb(VirtIODevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_writew(VirtIODevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_writel(VirtIODevice *vdev, uint32_t addr, uint32_t data);
uint32_t virtio_config_modern_readb(VirtIODevice *vdev, uint32_t addr);
uint32_t virtio_config_modern_readw(VirtIODevice *vdev, uint32_t addr);
uint32_t virtio_config_modern_readl(VirtIODevice *vdev, uint32_t addr);
void virtio_config_modern_writeb(VirtIODevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_modern_writew(VirtIODevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_modern_writel(VirtIODevice *vdev, uint32_t addr, uint32_t data);
