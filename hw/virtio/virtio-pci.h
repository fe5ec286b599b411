// The virtio PCI transport: "virtio-pci" presents one virtio device model
// as a PCI function with the legacy I/O BAR, the modern capabilities in a
// 64-bit memory BAR, the configuration-access window and MSI-X or INTx.
#pragma once

#include "hw/pci/pci.h"
#include "hw/virtio/virtio-bus.h"

#define TYPE_VIRTIO_PCI "virtio-pci"
#define TYPE_VIRTIO_PCI_BUS "virtio-pci-bus"
// Shared by each proxy type that presents a Red Hat virtio function; virtio_pmem_pci_class_init
// stores it as the vendor ID and sets no device ID beside it.
#define PCI_VENDOR_ID_REDHAT_QUMRANET 0x1af4
#define PCI_DEVICE_ID_VIRTIO_NET 0x1000
#define PCI_DEVICE_ID_VIRTIO_BLOCK 0x1001
#define PCI_DEVICE_ID_VIRTIO_BALLOON 0x1002
#define PCI_DEVICE_ID_VIRTIO_CONSOLE 0x1003
#define PCI_DEVICE_ID_VIRTIO_SCSI 0x1004
#define PCI_DEVICE_ID_VIRTIO_RNG 0x1005
// Virtio 1.0 functions derive their device ID as this base plus the virtio device type, so type 27
// (0x1b) gives 0x1040 + 0x1b = 0x105b. The transitional IDs above are fixed values instead and
// follow no such sum.
#define PCI_DEVICE_ID_VIRTIO_10_BASE 0x1040

// All ones in 32 bits, so it fits nvectors and stays distinct from a real vector count, including
// an explicit 0.
#define DEV_NVECTORS_UNSPECIFIED 0xffffffffu

// Property bits of `flags`.
enum {
    VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION = 1 << 0,
    // The ioeventfd property macro at the end of this header names this flag by bit number, 1, not
    // by mask. Moving the flag to another bit means changing that number too, or the property
    // would switch a different flag.
    VIRTIO_PCI_FLAG_USE_IOEVENTFD = 1 << 1,
    VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY = 1 << 2,
    VIRTIO_PCI_FLAG_PAGE_PER_VQ = 1 << 3,
    VIRTIO_PCI_FLAG_ATS = 1 << 4,
    VIRTIO_PCI_FLAG_INIT_FLR = 1 << 5,
    VIRTIO_PCI_FLAG_AER = 1 << 6,
    VIRTIO_PCI_FLAG_ATS_PAGE_ALIGNED = 1 << 7,
    VIRTIO_PCI_FLAG_PM_NO_SOFT_RESET = 1 << 8,
};

// These values index VirtioPCIProxy.regs, and the last one sizes that array, so a new region has
// to go before VIRTIO_PCI_REGION_COUNT.
enum {
    VIRTIO_PCI_REGION_COMMON,
    VIRTIO_PCI_REGION_ISR,
    VIRTIO_PCI_REGION_DEVICE,
    VIRTIO_PCI_REGION_NOTIFY,
    VIRTIO_PCI_REGION_NOTIFY_PIO,
    VIRTIO_PCI_REGION_COUNT,
};

typedef struct VirtioPCIRegion {
    MemoryRegion mr;
    uint32_t offset;
    uint32_t size;
    uint32_t type;
} VirtioPCIRegion;

// Ring setup for one queue. Each ring address is 64 bits wide but is kept as two 32-bit words:
// 0x123456000 splits into 0x23456000 and 0x1.
typedef struct VirtioPCIQueue {
    uint16_t num;
    bool enabled;
    bool reset;
    uint32_t desc[2];
    uint32_t avail[2];
    uint32_t used[2];
} VirtioPCIQueue;

typedef struct VirtioPCIProxy {
    // Has to stay the first member, because a pointer to the proxy also serves as a pointer to its
    // PCI device.
    PCIDevice pci_dev;
    MemoryRegion bar;
    VirtioPCIRegion regs[VIRTIO_PCI_REGION_COUNT];
    MemoryRegion modern_bar;
    MemoryRegion io_bar;
    GuestAddressSpace modern_cfg_mem_as;
    GuestAddressSpace modern_cfg_io_as;
    bool modern_cfg_io_as_init;
    uint32_t legacy_io_bar_idx;
    uint32_t msix_bar_idx;
    uint32_t modern_io_bar_idx;
    uint32_t modern_mem_bar_idx;
    int config_cap;
    uint16_t last_pcie_cap_offset;
    uint32_t flags;
    bool disable_modern;
    // Holds three states where disable_modern holds two. A proxy that must be modern-only sets it
    // to on before realizing its device, as virtio-pmem does.
    int disable_legacy;  // OnOffAuto
    uint16_t trans_devid;
    uint32_t class_code;
    uint32_t nvectors;
    uint32_t dfselect;
    uint32_t gfselect;
    // Four 32-bit words make room for 128 feature bits; bit 33, for example, is bit 1 of the
    // second word.
    uint32_t guest_features[4];
    VirtioPCIQueue vqs[VIRTIO_QUEUE_MAX];
    int nvqs_with_notifiers;
    VirtioBus bus;
} VirtioPCIProxy;

typedef struct VirtioPCIClass {
    PCIDeviceClass parent_class;
    // Keeps the parent's realize reachable after a subclass has replaced the DeviceClass pointer.
    DeviceRealize parent_dc_realize;
    // Hook for the concrete proxy type. It settles the proxy's own settings first and then
    // realizes the embedded device on vpci_dev->bus.
    void (*realize)(VirtioPCIProxy *vpci_dev, Error **errp);
} VirtioPCIClass;

YOM_DECLARE_CHECKERS(VirtioPCIProxy, VirtioPCIClass, VIRTIO_PCI, TYPE_VIRTIO_PCI)

typedef struct VirtioPCITypeSet {
    // Describes the family of QOM types made for one device. Names left null are simply not
    // supplied: virtio-pmem gives only a base and a generic name, with no transitional pair.
    const char *base_name;
    const char *generic_name;
    const char *transitional_name;
    const char *non_transitional_name;
    const char *parent;
    size_t instance_size;
    size_t class_size;
    void (*instance_init)(Object *obj);
    void (*instance_finalize)(Object *obj);
    void (*class_init)(ObjectClass *klass, void *data);
    const InterfaceRef *interfaces;
} VirtioPCITypeSet;

void virtio_pci_types_register(const VirtioPCITypeSet *t);
unsigned virtio_pci_optimal_num_queues(unsigned fixed_queues);
bool virtio_pci_modern(VirtioPCIProxy *proxy);
bool virtio_pci_legacy(VirtioPCIProxy *proxy);
// The device embedded in a proxy (the one on its bus), or null.
VirtIODevice *virtio_pci_get_vdev(VirtioPCIProxy *proxy);
int virtio_pci_add_shm_cap(VirtioPCIProxy *proxy, uint8_t bar, uint64_t offset, uint64_t length,
                           uint8_t id);

// Properties every proxy type declares for itself.
#define DEFINE_VIRTIO_PCI_IOEVENTFD() \
    DEFINE_PROP_BIT("ioeventfd", VirtioPCIProxy, flags, 1, true)
#define DEFINE_VIRTIO_PCI_VECTORS(_def) DEFINE_PROP_UINT32("vectors", VirtioPCIProxy, nvectors, _def)
