// The virtio MMIO transport "virtio-mmio": a 512-byte register window and
// one interrupt line for one virtio device; boards map the window, connect
// the line and describe a row of them with virtio_acpi_dsdt_add.
#pragma once

#include "hw/core/irq.h"
#include "hw/core/sysbus.h"
#include "hw/virtio/virtio-bus.h"

#define TYPE_VIRTIO_MMIO "virtio-mmio"
#define TYPE_VIRTIO_MMIO_BUS "virtio-mmio-bus"

enum { VIRTIO_MMIO_FLAG_IOEVENTFD = 1 << 1 };

typedef struct VirtioMMIOQueue {
    uint16_t num;
    bool enabled;
    uint32_t desc[2];
    uint32_t avail[2];
    uint32_t used[2];
} VirtioMMIOQueue;

typedef struct VirtioMMIOProxy {
    SysBusDevice parent_obj;
    MemoryRegion iomem;
    yavo_irq irq;
    bool legacy;
    uint32_t flags;
    uint32_t host_features_sel;
    uint32_t guest_features_sel;
    uint32_t guest_page_shift;
    VirtioBus bus;
    uint32_t guest_features[2];
    VirtioMMIOQueue vqs[VIRTIO_QUEUE_MAX];
    uint16_t override_queue_size;
} VirtioMMIOProxy;

#define VIRTIO_MMIO(obj) OBJECT_CHECK(VirtioMMIOProxy, (obj), TYPE_VIRTIO_MMIO)

typedef struct AmlNode AmlNode;
// Appends `num` transports ("VR%02u", _HID "LNRO0005") to `scope`: windows
// of `size` bytes from `base`, interrupts from `gsi`, _UID from `uid`.
void virtio_acpi_dsdt_add(AmlNode *scope, hwaddr base, hwaddr size, uint32_t gsi, int uid, int num);
