// "intel-iommu": the Intel VT-d DMA and interrupt remapping unit of the Q35
// board: its register file at 0xFED90000, DMA translation through the
// guest's root, context and PASID tables, the IOTLB, interrupt remapping
// through the "vtd-ir" window, register-based and queued invalidation.
#pragma once

#include <glib.h>
#include <stdint.h>

#include "hw/i386/x86-iommu.h"
#include "hw/pci/pci.h"
#include "system/memory.h"
#include "util/thread.h"

typedef struct IOVATree IOVATree;

#define TYPE_INTEL_IOMMU_DEVICE "intel-iommu"
#define TYPE_INTEL_IOMMU_MEMORY_REGION "intel-iommu-iommu-memory-region"

#define VTD_REG_BASE 0xFED90000ull
#define VTD_MMIO_SIZE 0x230
#define VTD_INTERRUPT_ADDR_FIRST 0xFEE00000ull
#define VTD_INTERRUPT_ADDR_LAST 0xFEEFFFFFull
#define VTD_IOTLB_MAX_SIZE 1024

typedef struct IntelIOMMUState IntelIOMMUState;

// One device's DMA address space behind the IOMMU, keyed by (bus, devfn,
// PASID); created on first use and never freed.
typedef struct VTDAddressSpace {
    PCIBus *bus;
    uint8_t devfn;
    uint32_t pasid;
    GuestAddressSpace as;
    IommuRegion iommu;
    MemoryRegion root;
    MemoryRegion nodmar;
    MemoryRegion iommu_ir;
    MemoryRegion iommu_ir_fault;
    IntelIOMMUState *iommu_state;
    uint32_t context_cache_gen;
    uint64_t context_entry[4];
    uint64_t pasid_entry[8];
    bool pasid_cache_valid;
    int notifier_flags;
    struct VTDAddressSpace *next_notifier;  // the list of spaces with notifiers
    IOVATree *iova_tree;  // the ranges announced to map notifiers
} VTDAddressSpace;

struct IntelIOMMUState {
    X86IOMMUDevice x86_iommu;
    MemoryRegion csrmem;
    MemoryRegion mr_nodmar;
    MemoryRegion mr_ir;
    MemoryRegion mr_sys_alias;
    uint8_t csr[VTD_MMIO_SIZE];
    uint8_t wmask[VTD_MMIO_SIZE];
    uint8_t w1cmask[VTD_MMIO_SIZE];
    uint8_t womask[VTD_MMIO_SIZE];
    uint32_t version;

    bool root_scalable;
    uint64_t root;
    bool dmar_enabled;

    uint64_t iq;
    uint16_t iq_head;
    uint16_t iq_tail;
    uint16_t iq_size;
    bool iq_dw;
    bool qi_enabled;
    uint8_t iq_last_desc_type;
    uint8_t filler;  // saved state padding
    bool in_queue;   // queue processing is running (no re-entry)

    uint16_t next_frcd_reg;
    uint64_t cap;
    uint64_t ecap;

    // Reserved bits of page-table entries by level (second stage, its large
    // pages, first stage, its large pages).
    uint64_t ss_rsvd[5];
    uint64_t ss_rsvd_large[5];
    uint64_t fs_rsvd[5];
    uint64_t fs_rsvd_large[5];

    uint32_t context_cache_gen;
    GHashTable *iotlb;
    GHashTable *vtd_address_spaces;
    VTDAddressSpace *notifiers_list;
    YavoRecMutex iommu_lock;

    bool intr_enabled;
    uint64_t intr_root;
    uint32_t intr_size;
    bool intr_eime;
    int intr_eim;  // OnOffAutoValue, resolved at realize

    // Properties.
    bool caching_mode;
    bool scalable_mode;
    bool fsts;
    bool snoop_control;
    bool svm;
    bool stale_tm;
    bool fs1gp;
    uint8_t aw_bits;
    uint8_t pasid_bits;
};

#define INTEL_IOMMU_DEVICE(obj) OBJECT_CHECK(IntelIOMMUState, (obj), TYPE_INTEL_IOMMU_DEVICE)

// The address space of (bus, devfn, PASID); PASID -1 is the one without.
VTDAddressSpace *vtd_find_add_as(IntelIOMMUState *s, PCIBus *bus, int devfn, int pasid);
