// Device property kinds that need system knowledge (MAC and PCI addresses,
// PCIe link parameters, UUIDs, reserved regions, block sizes, enumerations).
#pragma once

#include <stdint.h>

#include "hw/core/ydev-properties.h"

typedef struct MACAddr {
    uint8_t a[6];
} MACAddr;

typedef struct PCIHostDeviceAddress {
    unsigned int domain;
    unsigned int bus;
    unsigned int slot;
    unsigned int function;
} PCIHostDeviceAddress;

typedef struct BlockBackend BlockBackend;
typedef struct Chardev Chardev;
typedef struct CharFrontend CharFrontend;
typedef struct NetClientState NetClientState;
typedef struct AudioBackend AudioBackend;

// The peers of a NIC: one network back-end client per queue. Belongs to the
// net core; kept here until that core is in the tree.
#define MAX_QUEUE_NUM 1024
typedef struct NICPeers {
    NetClientState *ncs[MAX_QUEUE_NUM];
    int32_t queues;
} NICPeers;

#include "util/reserved-region.h"
#include "util/uuid.h"

extern const DevicePropertyInfo ydev_prop_drive;
extern const DevicePropertyInfo ydev_prop_drive_iothread;
extern const DevicePropertyInfo ydev_prop_chr;
extern const DevicePropertyInfo ydev_prop_netdev;
extern const DevicePropertyInfo ydev_prop_audiodev;
extern const DevicePropertyInfo ydev_prop_macaddr;
extern const DevicePropertyInfo ydev_prop_pci_devfn;
extern const DevicePropertyInfo ydev_prop_pci_host_devaddr;
extern const DevicePropertyInfo ydev_prop_pcie_link_speed;
extern const DevicePropertyInfo ydev_prop_pcie_link_width;
extern const DevicePropertyInfo ydev_prop_uuid;
extern const DevicePropertyInfo ydev_prop_reserved_region;
extern const DevicePropertyInfo ydev_prop_blocksize;
extern const DevicePropertyInfo ydev_prop_losttickpolicy;
extern const DevicePropertyInfo ydev_prop_blockdev_on_error;
extern const DevicePropertyInfo ydev_prop_bios_chs_trans;
extern const DevicePropertyInfo ydev_prop_fdc_drive_type;
extern const DevicePropertyInfo ydev_prop_multifd_compression;
extern const DevicePropertyInfo ydev_prop_mig_mode;
extern const DevicePropertyInfo ydev_prop_granule_mode;
extern const DevicePropertyInfo ydev_prop_zero_page_detection;
extern const DevicePropertyInfo ydev_prop_off_auto_pcibar;
extern const DevicePropertyInfo ydev_prop_cpus390entitlement;
extern const DevicePropertyInfo ydev_prop_endian_mode;
extern const DevicePropertyInfo ydev_prop_vmapple_virtio_blk_variant;
extern const DevicePropertyInfo ydev_prop_ssidsize_mode;
extern const DevicePropertyInfo ydev_prop_oas_mode;
extern const DevicePropertyInfo ydev_prop_iothread_vq_mapping_list;
extern const DevicePropertyInfo ydev_prop_virtio_gpu_output_list;

#define DEFINE_PROP_DRIVE(_n, _s, _f) DEFINE_PROP(_n, _s, _f, ydev_prop_drive, BlockBackend *)
#define DEFINE_PROP_DRIVE_IOTHREAD(_n, _s, _f) DEFINE_PROP(_n, _s, _f, ydev_prop_drive_iothread, BlockBackend *)
#define DEFINE_PROP_CHR(_n, _s, _f) DEFINE_PROP(_n, _s, _f, ydev_prop_chr, CharFrontend)
#define DEFINE_PROP_NETDEV(_n, _s, _f) DEFINE_PROP(_n, _s, _f, ydev_prop_netdev, NICPeers)
#define DEFINE_PROP_AUDIODEV(_n, _s, _f) DEFINE_PROP(_n, _s, _f, ydev_prop_audiodev, AudioBackend *)
#define DEFINE_PROP_MACADDR(_n, _s, _f) DEFINE_PROP(_n, _s, _f, ydev_prop_macaddr, MACAddr)
#define DEFINE_PROP_PCI_DEVFN(_n, _s, _f, _d) DEFINE_PROP_SIGNED(_n, _s, _f, _d, ydev_prop_pci_devfn, int32_t)
#define DEFINE_PROP_PCI_HOST_DEVADDR(_n, _s, _f) DEFINE_PROP(_n, _s, _f, ydev_prop_pci_host_devaddr, PCIHostDeviceAddress)
#define DEFINE_PROP_UUID(_n, _s, _f)                                           \
    DEFINE_PROP(_n, _s, _f, ydev_prop_uuid, YavoUUID, .set_default = true)
#define DEFINE_PROP_RESERVED_REGION(_n, _s, _f) DEFINE_PROP(_n, _s, _f, ydev_prop_reserved_region, ReservedRegion)
#define DEFINE_PROP_BLOCKSIZE(_n, _s, _f) DEFINE_PROP_UNSIGNED(_n, _s, _f, 0, ydev_prop_blocksize, uint32_t)

void ydev_prop_set_drive(DeviceState *dev, const char *name, BlockBackend *value);
void ydev_prop_set_drive_err(DeviceState *dev, const char *name, BlockBackend *value, Error **errp);
void ydev_prop_set_chr(DeviceState *dev, const char *name, Chardev *value);
void ydev_prop_set_macaddr(DeviceState *dev, const char *name, const uint8_t *value);
bool ydev_prop_sanitize_s390x_loadparm(uint8_t *loadparm, const char *str, Error **errp);
