// "virtio-iommu-device": the paravirtual IOMMU of one PCI bus (see
// virtio-iommu.cpp). The record is public for its PCI proxy.
#pragma once

#include <stdint.h>

#include <glib.h>

#include "hw/core/resettable.h"
#include "hw/virtio/virtio.h"
#include "util/notify.h"
#include "util/reserved-region.h"
#include "util/thread.h"
#include "util/timer.h"

#define TYPE_VIRTIO_IOMMU "virtio-iommu-device"
#define VIRTIO_ID_IOMMU 23
// Matches VirtioIommuConfig: 8 + 16 + 8 + 4 + 1 = 37 bytes of fields, which 8-byte alignment pads
// to 40.
#define VIRTIO_IOMMU_CONFIG_SIZE 40

// Request status values.
enum {
    // The guest driver reads these numbers, so they are fixed by the virtio standard and cannot be
    // renumbered.
    VIRTIO_IOMMU_S_OK = 0,
    VIRTIO_IOMMU_S_IOERR = 1,
    VIRTIO_IOMMU_S_UNSUPP = 2,
    VIRTIO_IOMMU_S_DEVERR = 3,
    VIRTIO_IOMMU_S_INVAL = 4,
    VIRTIO_IOMMU_S_RANGE = 5,
    VIRTIO_IOMMU_S_NOENT = 6,
    VIRTIO_IOMMU_S_FAULT = 7,
    VIRTIO_IOMMU_S_NOMEM = 8,
};

// Fault reasons on the event queue.
enum {
    VIRTIO_IOMMU_FAULT_R_UNKNOWN = 0,
    VIRTIO_IOMMU_FAULT_R_DOMAIN = 1,
    VIRTIO_IOMMU_FAULT_R_MAPPING = 2,
};

// Reserved-region subtypes.
#define VIRTIO_IOMMU_RESV_MEM_T_RESERVED 0
#define VIRTIO_IOMMU_RESV_MEM_T_MSI 1

typedef struct PCIBus PCIBus;

typedef struct VirtioIommuConfig {
    // Bit n set means 2^n-byte pages are supported; the lowest set bit is the mapping granule, so
    // a lowest bit of 12 means 4 KiB.
    uint64_t page_size_mask;
    // Both ends are inclusive, as are those of the domain range.
    uint64_t input_start, input_end;
    uint32_t domain_start, domain_end;
    uint32_t probe_size;
    uint8_t bypass;
} VirtioIommuConfig;

typedef struct IOMMUPciBus IOMMUPciBus;

typedef struct VirtIOIOMMU {
    // Must stay first, since object casts reuse the same address for parent and child.
    VirtIODevice parent_obj;
    VirtQueue *req_vq;
    VirtQueue *event_vq;
    VirtioIommuConfig config;
    uint64_t features;
    GHashTable *as_by_busptr;        // PCIBus * -> IOMMUPciBus *
    GHashTable *host_iommu_devices;  // (bus, devfn) -> HostIOMMUDevice *
    // Indexed by the 8-bit PCI bus number, hence 256 slots. The guest can renumber buses, whereas
    // the pointer keys of as_by_busptr stay stable.
    IOMMUPciBus *iommu_pcibus_by_bus_num[256];
    PCIBus *primary_bus;
    ReservedRegion *prop_resv_regions;
    // Element count of prop_resv_regions; keep the two in step.
    uint32_t nr_prop_resv_regions;
    GTree *domains;    // domain id -> VirtioIommuDomain *
    YavoRecMutex mutex;
    GTree *endpoints;  // endpoint id -> VirtioIommuEndpoint *
    YAVOTimer batch_timer;
    bool boot_bypass;
    Notifier machine_done;
    bool granule_frozen;
    int granule_mode;
    uint8_t aw_bits;
} VirtIOIOMMU;

typedef struct VirtIOIOMMUClass {
    VirtioDeviceClass parent_class;
    ResettablePhases parent_phases;
} VirtIOIOMMUClass;

#define VIRTIO_IOMMU(obj) OBJECT_CHECK(VirtIOIOMMU, (obj), TYPE_VIRTIO_IOMMU)
