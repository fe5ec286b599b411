// The PCI device core: PCI functions with their configuration space and
// masks, BARs, capabilities, INTx, PCI buses and their enumeration, and the
// IOMMU hook through which a device gets its DMA address space.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "hw/core/ydev.h"
#include "hw/pci/pci_regs.h"
#include "system/memory.h"
#include "util/notify.h"

#define TYPE_PCI_DEVICE "pci-device"
#define TYPE_PCI_BUS "PCI"
#define TYPE_PCIE_BUS "PCIE"
#define TYPE_CXL_BUS "CXL"
#define TYPE_PCI_BRIDGE "base-pci-bridge"
#define INTERFACE_CONVENTIONAL_PCI_DEVICE "conventional-pci-device"
#define INTERFACE_PCIE_DEVICE "pci-express-device"
#define INTERFACE_CXL_DEVICE "cxl-device"

typedef struct PCIDevice PCIDevice;
typedef struct PCIDeviceClass PCIDeviceClass;
typedef struct PCIBus PCIBus;
typedef struct PCIBusClass PCIBusClass;
typedef struct PCIHostBridge PCIHostBridge;
typedef struct PCIIOMMUCallbacks PCIIOMMUCallbacks;
typedef struct HostIOMMUDevice HostIOMMUDevice;
typedef struct ShpcController ShpcController;
typedef struct YAVOFile YAVOFile;
typedef struct Range Range;
typedef struct _GByteArray GByteArray;

#define PCI_NUM_PINS 4
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)
#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_BUILD_BDF(bus, devfn) ((uint16_t)(((bus) << 8) | (devfn)))
#define PCI_SLOT_MAX 32
#define PCI_FUNC_MAX 8
#define PCI_DEVFN_MAX 256

// BARs 0 to 5 and the expansion ROM.
#define PCI_ROM_SLOT 6
#define PCI_NUM_REGIONS 7
#define PCI_BAR_UNMAPPED (~(uint64_t)0)

#define PCI_VENDOR_ID_YAVO 0x1b36
#define PCI_SUBVENDOR_ID_DEFAULT 0x1af4
#define PCI_SUBDEVICE_ID_DEFAULT 0x1100

// Bits of PCIDevice.cap_present.
enum {
    YAVO_PCI_CAP_MSI = 0x1,
    YAVO_PCI_CAP_MSIX = 0x2,
    YAVO_PCI_CAP_EXPRESS = 0x4,
    YAVO_PCI_CAP_MULTIFUNCTION_BITNR = 3,
    YAVO_PCI_CAP_MULTIFUNCTION = 1u << YAVO_PCI_CAP_MULTIFUNCTION_BITNR,
    YAVO_PCI_SHPC = 0x20,
    YAVO_PCI_SLOTID = 0x40,
    YAVO_PCIE_SLTCAP_PCP = 0x80,
    YAVO_PCIE_LNKSTA_DLLLA_BITNR = 8,
    YAVO_PCIE_LNKSTA_DLLLA = 1u << YAVO_PCIE_LNKSTA_DLLLA_BITNR,
    YAVO_PCIE_CAP_CXL = 0x400,
    YAVO_PCIE_ERR_UNC_MASK_BITNR = 11,
    YAVO_PCIE_ERR_UNC_MASK = 1u << YAVO_PCIE_ERR_UNC_MASK_BITNR,
    YAVO_PCIE_ARI_NEXTFN_1_BITNR = 12,
    YAVO_PCIE_ARI_NEXTFN_1 = 1u << YAVO_PCIE_ARI_NEXTFN_1_BITNR,
    YAVO_PCIE_EXT_TAG_BITNR = 13,
    YAVO_PCIE_EXT_TAG = 1u << YAVO_PCIE_EXT_TAG_BITNR,
    YAVO_PCI_CAP_PM = 0x4000,
    YAVO_PCI_SKIP_RESET_ON_CPR = 0x8000,
};

typedef uint32_t PCIConfigReadFunc(PCIDevice *dev, uint32_t address, int len);
typedef void PCIConfigWriteFunc(PCIDevice *dev, uint32_t address, uint32_t data, int len);

typedef struct PCIBarRegion {
    uint64_t addr;  // PCI_BAR_UNMAPPED while not decoded
    uint64_t size;  // 0: not implemented
    uint8_t type;
    MemoryRegion *memory;
    MemoryRegion *address_space;
} PCIBarRegion;

// Whose ID a device's transactions carry.
enum {
    PCI_REQ_ID_BDF = 1,            // the cached device's bus number and devfn
    PCI_REQ_ID_SECONDARY_BUS = 2,  // the cached device's bus number, devfn 0
};
typedef struct PCIReqIDCache {
    PCIDevice *dev;
    int type;
} PCIReqIDCache;

typedef struct MSIAddressData {
    uint64_t address;
    uint32_t data;
} MSIAddressData;

typedef void MSITriggerFunc(PCIDevice *dev, MSIAddressData msg);
typedef MSIAddressData MSIPrepareMessageFunc(PCIDevice *dev, unsigned vector);
typedef void PCIINTxRoutingNotifier(PCIDevice *dev);
// Told when an MSI-X vector becomes usable (unmasked, with its message) or
// unusable, and asked to refresh the pending bits of vectors [first, end).
typedef int (*MSIVectorUseNotifier)(PCIDevice *dev, unsigned vector, MSIAddressData msg);
typedef void (*MSIVectorReleaseNotifier)(PCIDevice *dev, unsigned vector);
typedef void (*MSIVectorPollNotifier)(PCIDevice *dev, unsigned first, unsigned end);

// Where an INTx line ends up.
enum {
    PCI_INTX_ENABLED = 0,
    PCI_INTX_DISABLED = 2,
};
typedef struct PCIINTxRoute {
    int mode;
    int irq;
} PCIINTxRoute;

// The queue of advanced error reporting: errors that arrive while an
// earlier uncorrectable error is still being reported, oldest first.
typedef struct PCIEAERErrorRecord PCIEAERErrorRecord;
typedef struct PCIEAERLog {
    uint16_t log_num;          // queued errors
    uint16_t log_max;          // capacity ("aer_log_max" of the ports)
    PCIEAERErrorRecord *log;   // log_max records
} PCIEAERLog;

// The PCI Express side of a function, filled by the PCI Express code: the
// capability offsets the core reads, the error log, and the SR-IOV links.
typedef struct PCIExpressState {
    uint8_t exp_cap;     // PCI Express capability, 0 when absent
    bool hpev_notified;  // last computed hot-plug interrupt state of a slot
    uint16_t aer_cap;    // extended capabilities, 0 when absent
    PCIEAERLog aer_log;
    uint16_t ats_cap;
    uint16_t pasid_cap;
    uint16_t pri_cap;
    uint16_t acs_cap;
    uint16_t sriov_cap;  // SR-IOV extended capability of a physical function
    // A physical function's VFs: the type bits of each VF BAR, the VF
    // devices in VF number order (entries of VFs already gone are null),
    // their count (TotalVFs) and whether the user created them.
    uint8_t sriov_vf_bar_type[PCI_NUM_REGIONS];
    PCIDevice **sriov_vfs;
    uint16_t sriov_total_vfs;
    bool sriov_user_created;
    PCIDevice *pf;       // for a virtual function: its physical function
    uint16_t vf_num;     // for a virtual function: its index
} PCIExpressState;

struct PCIDevice {
    DeviceState parent_obj;

    bool enabled;
    uint8_t *config;
    uint8_t *cmask;
    uint8_t *wmask;
    uint8_t *w1cmask;
    uint8_t *used_map;
    int32_t devfn;
    PCIReqIDCache requester_cache;
    char name[64];
    PCIBarRegion bar_regions[PCI_NUM_REGIONS];
    GuestAddressSpace bus_master_space;
    bool is_bus_master;
    MemoryRegion bus_master_container;
    MemoryRegion bus_master_alias;
    PCIConfigReadFunc *config_read;
    PCIConfigWriteFunc *config_write;
    MemoryRegion *vga_regions[3];
    bool has_vga;
    uint8_t irq_state;
    uint32_t cap_present;
    uint8_t pm_cap;
    // The standard hot-plug controller of a bridge function, when it has one.
    ShpcController *shpc;

    uint8_t msix_cap;
    int msix_entries_nr;
    uint8_t *msix_table;           // msix_entries_nr entries of 16 bytes
    uint8_t *msix_pba;             // pending bits, a multiple of 8 bytes
    MemoryRegion msix_exclusive_bar;
    MemoryRegion msix_table_mmio;  // "msix-table"
    MemoryRegion msix_pba_mmio;    // "msix-pba"
    unsigned *msix_entry_used;     // use count of each vector
    bool msix_function_masked;     // MSI-X disabled or Function Mask set
    MSIVectorUseNotifier msix_vector_use_notifier;
    MSIVectorReleaseNotifier msix_vector_release_notifier;
    MSIVectorPollNotifier msix_vector_poll_notifier;
    MSITriggerFunc *msi_trigger;
    MSIPrepareMessageFunc *msi_prepare_message;
    MSIPrepareMessageFunc *msix_prepare_message;

    int32_t version_id;
    uint8_t msi_cap;
    PCIExpressState exp;

    char *romfile;
    uint32_t romsize;
    bool has_rom;
    MemoryRegion rom;
    int32_t rom_bar;

    PCIINTxRoutingNotifier *intx_routing_notifier;

    char *failover_pair_id;
    uint32_t acpi_index;
    uint32_t max_bounce_buffer_size;
    char *sriov_pf;
    bool partially_hotplugged;
};

struct PCIDeviceClass {
    DeviceClass parent_class;
    void (*realize)(PCIDevice *dev, Error **errp);
    void (*exit)(PCIDevice *dev);
    PCIConfigReadFunc *config_read;
    PCIConfigWriteFunc *config_write;
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t revision;
    uint16_t class_id;
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_id;
    const char *romfile;
    bool sriov_vf_user_creatable;
};

YOM_DECLARE_CHECKERS(PCIDevice, PCIDeviceClass, PCI_DEVICE, TYPE_PCI_DEVICE)

typedef void (*pci_set_irq_fn)(void *opaque, int line, int level);
typedef int (*pci_map_irq_fn)(PCIDevice *dev, int pin);
typedef PCIINTxRoute (*pci_route_irq_fn)(void *opaque, int line);

enum {
    PCI_BUS_IS_ROOT = 0x1,
    PCI_BUS_EXTENDED_CONFIG_SPACE = 0x2,
};

struct PCIBus {
    BusState yavo_bus;
    uint32_t flags;
    const PCIIOMMUCallbacks *iommu_ops;
    void *iommu_opaque;
    bool iommu_per_bus;
    uint8_t devfn_min;
    uint32_t slot_reserved_mask;
    pci_set_irq_fn set_irq;
    pci_map_irq_fn map_irq;
    pci_route_irq_fn route_intx_to_irq;
    void *irq_opaque;
    PCIDevice *devices[PCI_DEVFN_MAX];
    PCIDevice *parent_dev;
    MemoryRegion *address_space_mem;
    MemoryRegion *address_space_io;
    PCIBus *child;          // child buses, in the order they were linked
    PCIBus *sibling_next;   // link in the parent bus's child list
    PCIBus *sibling_owner;  // the bus whose child list holds this one
    int32_t nirq;
    int32_t *irq_count;
    Notifier machine_done;
};

struct PCIBusClass {
    BusClass parent_class;
    int (*bus_num)(PCIBus *bus);
    uint16_t (*numa_node)(PCIBus *bus);
};

YOM_DECLARE_CHECKERS(PCIBus, PCIBusClass, PCI_BUS, TYPE_PCI_BUS)

// What an IOMMU offers the devices behind it. Every slot but
// get_address_space is optional.
struct PCIIOMMUCallbacks {
    bool (*accepts_device)(PCIBus *bus, void *opaque, int devfn, Error **errp);
    GuestAddressSpace *(*get_address_space)(PCIBus *bus, void *opaque, int devfn);
    bool (*set_iommu_device)(PCIBus *bus, void *opaque, int devfn, HostIOMMUDevice *dev,
                             Error **errp);
    void (*unset_iommu_device)(PCIBus *bus, void *opaque, int devfn);
    uint64_t (*get_viommu_flags)(void *opaque);
    bool (*get_host_iommu_quirks)(uint32_t type, void *caps, uint32_t size);
    void (*get_iotlb_info)(void *opaque, uint8_t *addr_width, uint32_t *min_page_size);
    void (*init_iotlb_notifier)(PCIBus *bus, void *opaque, int devfn, IommuEventNotifier *n,
                                void (*fn)(IommuEventNotifier *, IommuTranslation *),
                                void *user_opaque);
    void (*register_iotlb_notifier)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid,
                                    IommuEventNotifier *n);
    void (*unregister_iotlb_notifier)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid,
                                      IommuEventNotifier *n);
    int (*ats_request_translation)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid,
                                   bool priv_req, bool exec_req, hwaddr addr, size_t length,
                                   bool no_write, IommuTranslation *result, size_t result_length,
                                   uint32_t *err_count);
    void (*pri_register_notifier)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid,
                                  void *notifier);
    void (*pri_unregister_notifier)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid);
    int (*pri_request_page)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid, bool priv_req,
                            bool exec_req, hwaddr addr, bool lpig, uint16_t prgi, bool is_read,
                            bool is_write);
    uint64_t (*get_msi_direct_gpa)(PCIBus *bus, void *opaque, int devfn);
};

// Services of the PCI Express, MSI-X, SR-IOV and bridge code that the core
// calls; each stays null (nothing happens) until that code installs it.
typedef struct PCICoreHooks {
    void (*msix_write_config)(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
    void (*msix_reset)(PCIDevice *dev);
    void (*sriov_config_write)(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
    void (*sriov_pf_reset)(PCIDevice *dev);
    bool (*sriov_register)(PCIDevice *dev, Error **errp);
    void (*sriov_unregister)(PCIDevice *dev);
    int (*sriov_pf_post_load)(PCIDevice *dev);
    // Refreshes a Root or Downstream Port's link status from the device below.
    void (*pcie_sync_link_status)(PCIDevice *port);
    // A bridge re-maps its windows after its configuration was loaded.
    void (*bridge_update_mappings)(PCIDevice *bridge);
    // PCI Express capabilities the IOMMU services check: PASID, PASID
    // privileged mode, ATS and PRI enabled by the guest.
    bool (*pasid_enabled)(const PCIDevice *dev);
    bool (*pasid_priv_enabled)(const PCIDevice *dev);
    bool (*ats_enabled)(const PCIDevice *dev);
    bool (*pri_enabled)(const PCIDevice *dev);
} PCICoreHooks;
extern PCICoreHooks pci_core_hooks;

// ---------------------------------------------------------------------------
// Configuration space accessors (little-endian)

static inline void pci_set_byte(uint8_t *c, uint8_t v) { *c = v; }
static inline uint8_t pci_get_byte(const uint8_t *c) { return *c; }
static inline void pci_set_word(uint8_t *c, uint16_t v)
{
    c[0] = (uint8_t)v;
    c[1] = (uint8_t)(v >> 8);
}
static inline uint16_t pci_get_word(const uint8_t *c) { return (uint16_t)(c[0] | (c[1] << 8)); }
static inline void pci_set_long(uint8_t *c, uint32_t v)
{
    pci_set_word(c, (uint16_t)v);
    pci_set_word(c + 2, (uint16_t)(v >> 16));
}
static inline uint32_t pci_get_long(const uint8_t *c)
{
    return (uint32_t)pci_get_word(c) | ((uint32_t)pci_get_word(c + 2) << 16);
}
static inline void pci_set_quad(uint8_t *c, uint64_t v)
{
    pci_set_long(c, (uint32_t)v);
    pci_set_long(c + 4, (uint32_t)(v >> 32));
}
static inline uint64_t pci_get_quad(const uint8_t *c)
{
    return (uint64_t)pci_get_long(c) | ((uint64_t)pci_get_long(c + 4) << 32);
}
static inline void pci_word_test_and_set_mask(uint8_t *c, uint16_t m)
{
    pci_set_word(c, pci_get_word(c) | m);
}
static inline void pci_word_test_and_clear_mask(uint8_t *c, uint16_t m)
{
    pci_set_word(c, pci_get_word(c) & ~m);
}
static inline void pci_config_set_vendor_id(uint8_t *c, uint16_t v) { pci_set_word(c + PCI_VENDOR_ID, v); }
static inline void pci_config_set_device_id(uint8_t *c, uint16_t v) { pci_set_word(c + PCI_DEVICE_ID, v); }
static inline void pci_config_set_revision(uint8_t *c, uint8_t v) { c[PCI_REVISION_ID] = v; }
static inline void pci_config_set_class(uint8_t *c, uint16_t v) { pci_set_word(c + PCI_CLASS_DEVICE, v); }
static inline void pci_config_set_prog_interface(uint8_t *c, uint8_t v) { c[PCI_CLASS_PROG] = v; }
static inline void pci_config_set_interrupt_pin(uint8_t *c, uint8_t v) { c[PCI_INTERRUPT_PIN] = v; }

static inline uint32_t pci_config_size(const PCIDevice *d)
{
    return (d->cap_present & YAVO_PCI_CAP_EXPRESS) ? PCIE_CONFIG_SPACE_SIZE : PCI_CONFIG_SPACE_SIZE;
}
static inline bool pci_is_express(const PCIDevice *d) { return d->cap_present & YAVO_PCI_CAP_EXPRESS; }
static inline bool pci_is_vf(const PCIDevice *d) { return d->sriov_pf || d->exp.pf; }
static inline PCIBus *pci_get_bus(const PCIDevice *d) { return (PCIBus *)d->parent_obj.parent_bus; }
static inline bool pci_bus_is_root(const PCIBus *b) { return b->flags & PCI_BUS_IS_ROOT; }
static inline bool pci_bus_allows_extended_config_space(const PCIBus *b)
{
    return b->flags & PCI_BUS_EXTENDED_CONFIG_SPACE;
}
static inline GuestAddressSpace *pci_get_address_space(PCIDevice *d) { return &d->bus_master_space; }
bool pci_is_bridge(const PCIDevice *d);
int pci_bus_num(PCIBus *bus);
uint16_t pci_bus_numa_node(PCIBus *bus);
static inline uint8_t pci_dev_bus_num(const PCIDevice *d) { return (uint8_t)pci_bus_num(pci_get_bus(d)); }

// ---------------------------------------------------------------------------
// Configuration space, BARs, capabilities

uint32_t pci_default_read_config(PCIDevice *d, uint32_t address, int len);
void pci_default_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len);
void pci_register_bar(PCIDevice *d, int region_num, uint8_t type, MemoryRegion *memory);
int pci_bar(PCIDevice *d, int region_num);
uint64_t pci_bar_address(PCIDevice *d, int region_num, uint8_t type, uint64_t size);
uint64_t pci_get_bar_addr(PCIDevice *d, int region_num);
void pci_update_mappings(PCIDevice *d);
void pci_register_vga(PCIDevice *d, MemoryRegion *mem, MemoryRegion *io_lo, MemoryRegion *io_hi);
void pci_unregister_vga(PCIDevice *d);
void pci_bus_get_w64_range(PCIBus *bus, Range *range);
int pci_add_capability(PCIDevice *d, uint8_t cap_id, uint8_t offset, uint8_t size, Error **errp);
void pci_del_capability(PCIDevice *d, uint8_t cap_id, uint8_t size);
uint8_t pci_find_capability(PCIDevice *d, uint8_t cap_id);
int pci_pm_init(PCIDevice *d, uint8_t offset, Error **errp);
void pci_init_bus_master(PCIDevice *d);
void pci_set_bus_master(PCIDevice *d, bool enable);
int pci_irq_disabled(PCIDevice *d);
uint8_t pci_pm_state(PCIDevice *d);

extern const SavedStateDescription vmstate_pci_device;
void pci_device_save(PCIDevice *d, YAVOFile *f);
int pci_device_load(PCIDevice *d, YAVOFile *f);

// ---------------------------------------------------------------------------
// Buses

// The root buses' host bridges, newest first (PCIHostBridge.next).
extern PCIHostBridge *pci_host_bridges;

PCIBus *pci_root_bus_new(DeviceState *parent, const char *name, MemoryRegion *mem,
                         MemoryRegion *io, uint8_t devfn_min, const char *typename_);
void pci_root_bus_init(PCIBus *bus, size_t bus_size, DeviceState *parent, const char *name,
                       MemoryRegion *mem, MemoryRegion *io, uint8_t devfn_min,
                       const char *typename_);
PCIBus *pci_register_root_bus(DeviceState *parent, const char *name, pci_set_irq_fn set_irq,
                              pci_map_irq_fn map_irq, void *irq_opaque, MemoryRegion *mem,
                              MemoryRegion *io, uint8_t devfn_min, int nirq,
                              const char *typename_);
void pci_unregister_root_bus(PCIBus *bus);
void pci_root_bus_cleanup(PCIBus *bus);
void pci_bus_irqs(PCIBus *bus, pci_set_irq_fn set_irq, void *irq_opaque, int nirq);
void pci_bus_map_irqs(PCIBus *bus, pci_map_irq_fn map_irq);
void pci_bus_irqs_cleanup(PCIBus *bus);
void pci_bus_set_route_irq_fn(PCIBus *bus, pci_route_irq_fn route);
uint32_t pci_bus_get_slot_reserved_mask(PCIBus *bus);
void pci_bus_set_slot_reserved_mask(PCIBus *bus, uint32_t mask);
void pci_bus_clear_slot_reserved_mask(PCIBus *bus, uint32_t mask);
// Links a secondary or expander bus below the bus its parent device is on.
void pci_bus_link_child(PCIBus *parent, PCIBus *child);
// Links an expander's root bus first in the main root bus's list.
void pci_bus_link_child_head(PCIBus *parent, PCIBus *child);
void pci_bus_unlink_child(PCIBus *child);

bool pci_bus_is_express(const PCIBus *bus);
void pci_bus_range(PCIBus *bus, int *min_bus, int *max_bus);
bool pci_bus_bypass_iommu(PCIBus *bus);
MemoryRegion *pci_address_space(PCIDevice *dev);
MemoryRegion *pci_address_space_io(PCIDevice *dev);
PCIBus *pci_device_root_bus(const PCIDevice *d);
const char *pci_root_bus_path(PCIDevice *dev);
char *pcibus_get_dev_path(DeviceState *dev);
char *pcibus_get_fw_dev_path(DeviceState *dev);

typedef struct PCIClassDesc {
    uint16_t class_id;
    const char *desc;
    const char *fw_name;
    uint16_t fw_ign_bits;
} PCIClassDesc;
const PCIClassDesc *get_class_desc(int class_id);

// ---------------------------------------------------------------------------
// Devices

PCIDevice *pci_new(int devfn, const char *name);
PCIDevice *pci_new_multifunction(int devfn, const char *name);
bool pci_realize_and_unref(PCIDevice *dev, PCIBus *bus, Error **errp);
PCIDevice *pci_create_simple(PCIBus *bus, int devfn, const char *name);
PCIDevice *pci_create_simple_multifunction(PCIBus *bus, int devfn, const char *name);
PCIBus *pci_find_bus_nr(PCIBus *bus, int bus_num);
PCIDevice *pci_find_device(PCIBus *bus, int bus_num, uint8_t devfn);
int pci_ydev_find_device(const char *id, PCIDevice **pdev);
PCIDevice *pci_get_function_0(PCIDevice *dev);
uint16_t pci_requester_id(PCIDevice *dev);
void pci_device_reset(PCIDevice *dev);
void pci_set_enabled(PCIDevice *dev, bool state);
void pci_set_power(PCIDevice *dev, bool state);
bool pcie_has_upstream_port(PCIDevice *dev);

typedef void pci_bus_dev_fn(PCIBus *bus, PCIDevice *dev, void *opaque);
typedef void pci_bus_fn(PCIBus *bus, void *opaque);
typedef void *pci_bus_ret_fn(PCIBus *bus, void *opaque);
void pci_for_each_device(PCIBus *bus, int bus_num, pci_bus_dev_fn *fn, void *opaque);
void pci_for_each_device_reverse(PCIBus *bus, int bus_num, pci_bus_dev_fn *fn, void *opaque);
void pci_for_each_device_under_bus(PCIBus *bus, pci_bus_dev_fn *fn, void *opaque);
void pci_for_each_device_under_bus_reverse(PCIBus *bus, pci_bus_dev_fn *fn, void *opaque);
void pci_for_each_bus_depth_first(PCIBus *bus, pci_bus_ret_fn *begin, pci_bus_fn *end,
                                  void *parent_state);

// ---------------------------------------------------------------------------
// INTx

void pci_set_irq(PCIDevice *dev, int level);
yavo_irq pci_allocate_irq(PCIDevice *dev);
void pci_irq_handler(void *opaque, int irq_num, int level);
void pci_device_deassert_intx(PCIDevice *dev);
int pci_bus_get_irq_level(PCIBus *bus, int irq_num);
int pci_swizzle_map_irq_fn(PCIDevice *dev, int pin);
PCIINTxRoute pci_device_route_intx_to_irq(PCIDevice *dev, int pin);
bool pci_intx_route_changed(PCIINTxRoute *old_route, PCIINTxRoute *new_route);
void pci_bus_fire_intx_routing_notifier(PCIBus *bus);
void pci_device_set_intx_routing_notifier(PCIDevice *dev, PCIINTxRoutingNotifier *notifier);

// ---------------------------------------------------------------------------
// IOMMU

void pci_setup_iommu(PCIBus *bus, const PCIIOMMUCallbacks *ops, void *opaque);
bool pci_setup_iommu_per_bus(PCIBus *bus, const PCIIOMMUCallbacks *ops, void *opaque,
                             Error **errp);
GuestAddressSpace *pci_device_iommu_address_space(PCIDevice *dev);
bool pci_device_set_iommu_device(PCIDevice *dev, HostIOMMUDevice *hiod, Error **errp);
void pci_device_unset_iommu_device(PCIDevice *dev);
uint64_t pci_device_get_viommu_flags(PCIDevice *dev);
int pci_iommu_get_iotlb_info(PCIDevice *dev, uint8_t *addr_width, uint32_t *min_page_size);
bool pci_device_iommu_msi_direct_gpa(PCIDevice *dev, hwaddr *out_doorbell);

// No PASID: the request is not tagged.
#define PCI_NO_PASID UINT32_MAX
int pci_iommu_init_iotlb_notifier(PCIDevice *dev, IommuEventNotifier *n,
                                  void (*fn)(IommuEventNotifier *, IommuTranslation *),
                                  void *opaque);
int pci_iommu_register_iotlb_notifier(PCIDevice *dev, uint32_t pasid, IommuEventNotifier *n);
int pci_iommu_unregister_iotlb_notifier(PCIDevice *dev, uint32_t pasid, IommuEventNotifier *n);
ssize_t pci_ats_request_translation(PCIDevice *dev, uint32_t pasid, bool priv_req, bool exec_req,
                                    hwaddr addr, size_t length, bool no_write,
                                    IommuTranslation *result, size_t result_length,
                                    uint32_t *err_count);
int pci_pri_register_notifier(PCIDevice *dev, uint32_t pasid, void *notifier);
void pci_pri_unregister_notifier(PCIDevice *dev, uint32_t pasid);
int pci_pri_request_page(PCIDevice *dev, uint32_t pasid, bool priv_req, bool exec_req, hwaddr addr,
                         bool lpig, uint16_t prgi, bool is_read, bool is_write);

// ---------------------------------------------------------------------------
// Firmware

// The count of expander root buses below a root bus as the 8-byte
// little-endian contents of "etc/extra-pci-roots"; null when there are none.
GByteArray *pci_bus_fw_cfg_gen_data(PCIBus *bus);
bool pci_bus_add_fw_cfg_extra_pci_roots(void *fw_cfg, PCIBus *bus, Error **errp);
