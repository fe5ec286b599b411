// "amd-iommu" and "AMDVI-PCI": the AMD-Vi IOMMU of the PC boards: the
// 16 KiB register block at 0xFED80000, command buffer, event log, device
// table, DMA translation (with "dma-remap") and interrupt remapping in the
// 32-bit and 128-bit entry formats; the PCI function carries the IOMMU
// capability block and the MSI through which the IOMMU interrupts.
#pragma once

#include <glib.h>
#include <stdint.h>

#include "hw/i386/x86-iommu.h"
#include "hw/pci/pci.h"
#include "system/memory.h"
#include "util/thread.h"

#define TYPE_AMD_IOMMU_DEVICE "amd-iommu"
#define TYPE_AMD_IOMMU_PCI "AMDVI-PCI"
#define TYPE_AMD_IOMMU_MEMORY_REGION "amd-iommu-iommu-memory-region"

#define AMDVI_BASE_ADDR 0xFED80000ull
#define AMDVI_MMIO_SIZE 0x4000
#define AMDVI_IOTLB_MAX_SIZE 1024

typedef struct AMDIOMMUDevice AMDIOMMUDevice;

typedef struct IOVATree IOVATree;

typedef struct AMDIOMMUPCIFunction {
    PCIDevice dev;
    uint32_t capab_offset;
} AMDIOMMUPCIFunction;

typedef struct AMDIOMMUAddressSpace {
    PCIBus *bus;
    uint8_t devfn;
    AMDIOMMUDevice *iommu_state;
    MemoryRegion root;
    IommuRegion iommu;
    MemoryRegion iommu_nodma;
    MemoryRegion iommu_ir;
    GuestAddressSpace as;
    int notifier_flags;
    bool addr_translation;
    struct AMDIOMMUAddressSpace *next_notifier;
    IOVATree *iova_tree;  // the mappings announced to map notifiers
} AMDIOMMUAddressSpace;

struct AMDIOMMUDevice {
    X86IOMMUDevice parent_obj;
    AMDIOMMUPCIFunction *pci;
    char *pci_id;
    bool enabled;
    bool cmdbuf_enabled;
    bool evtlog_enabled;
    bool ga_enabled;
    bool xtsup;
    bool xten;
    bool intcapxten;
    bool dma_remap;
    bool completion_wait_intr;
    bool evtlog_intr;
    uint8_t reserved;  // saved-state filler
    uint64_t devtab;
    uint64_t devtab_len;
    uint64_t cmdbuf;
    uint64_t cmdbuf_len;
    uint32_t cmdbuf_head;
    uint32_t cmdbuf_tail;
    uint64_t evtlog;
    uint32_t evtlog_len;
    uint32_t evtlog_head;
    uint32_t evtlog_tail;
    uint64_t excl_limit;
    uint64_t ppr_log;
    uint32_t pprlog_len;
    uint32_t pprlog_head;
    uint32_t pprlog_tail;
    bool in_cmdbuf;  // command processing is running (no re-entry)

    MemoryRegion mr_mmio;
    MemoryRegion mr_sys;
    MemoryRegion mr_nodma;
    MemoryRegion mr_ir;
    uint8_t mmior[AMDVI_MMIO_SIZE];
    uint8_t romask[AMDVI_MMIO_SIZE];
    uint8_t w1cmask[AMDVI_MMIO_SIZE];

    GHashTable *iotlb;
    GHashTable *address_spaces;
    AMDIOMMUAddressSpace *notifiers_list;
    YavoRecMutex lock;
};

#define AMD_IOMMU_DEVICE(obj) OBJECT_CHECK(AMDIOMMUDevice, (obj), TYPE_AMD_IOMMU_DEVICE)
#define AMD_IOMMU_PCI(obj) OBJECT_CHECK(AMDIOMMUPCIFunction, (obj), TYPE_AMD_IOMMU_PCI)

uint64_t amdvi_extended_feature_register(AMDIOMMUDevice *s);
