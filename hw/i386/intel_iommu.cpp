// Intel VT-d: registers, global command, fault recording, DMA translation,
// caches, interrupt remapping and invalidation.
#include "hw/i386/intel_iommu.h"

#include <atomic>
#include <stddef.h>
#include <string.h>

#include "hw/core/machine.h"
#include "hw/core/ydev-properties.h"
#include "hw/i386/pc.h"
#include "hw/i386/x86.h"
#include "hw/i386/x86-iommu-trace.h"
#include "hw/intc/apic.h"
#include "hw/intc/ioapic.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/dma.h"
#include "system/physmem.h"
#include "util/iova-tree.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Register offsets.
enum {
    DMAR_VER_REG = 0x0,
    DMAR_CAP_REG = 0x8,
    DMAR_ECAP_REG = 0x10,
    DMAR_GCMD_REG = 0x18,
    DMAR_GSTS_REG = 0x1C,
    DMAR_RTADDR_REG = 0x20,
    DMAR_CCMD_REG = 0x28,
    DMAR_FSTS_REG = 0x34,
    DMAR_FECTL_REG = 0x38,
    DMAR_FEDATA_REG = 0x3C,
    DMAR_FEADDR_REG = 0x40,
    DMAR_FEUADDR_REG = 0x44,
    DMAR_PMEN_REG = 0x64,
    DMAR_IQH_REG = 0x80,
    DMAR_IQT_REG = 0x88,
    DMAR_IQA_REG = 0x90,
    DMAR_ICS_REG = 0x9C,
    DMAR_IECTL_REG = 0xA0,
    DMAR_IEDATA_REG = 0xA4,
    DMAR_IEADDR_REG = 0xA8,
    DMAR_IEUADDR_REG = 0xAC,
    DMAR_IRTA_REG = 0xB8,
    DMAR_PQH_REG = 0xC0,
    DMAR_PQT_REG = 0xC8,
    DMAR_PQA_REG = 0xD0,
    DMAR_PRS_REG = 0xDC,
    DMAR_PECTL_REG = 0xE0,
    DMAR_PEDATA_REG = 0xE4,
    DMAR_PEADDR_REG = 0xE8,
    DMAR_PEUADDR_REG = 0xEC,
    DMAR_IVA_REG = 0xF0,
    DMAR_IOTLB_REG = 0xF8,
    DMAR_FRCD_REG_0_0 = 0x220,
    DMAR_FRCD_REG_0_2 = 0x228,
};

#define VTD_GCMD_TE (1u << 31)
#define VTD_GCMD_SRTP (1u << 30)
#define VTD_GCMD_QIE (1u << 26)
#define VTD_GCMD_IRE (1u << 25)
#define VTD_GCMD_SIRTP (1u << 24)
#define VTD_GSTS_TES (1u << 31)
#define VTD_GSTS_RTPS (1u << 30)
#define VTD_GSTS_QIES (1u << 26)
#define VTD_GSTS_IRES (1u << 25)
#define VTD_GSTS_IRTPS (1u << 24)

#define VTD_FSTS_PFO (1u << 0)
#define VTD_FSTS_PPF (1u << 1)
#define VTD_FSTS_IQE (1u << 4)
#define VTD_FSTS_FRI_MASK 0xFF00u
#define VTD_FECTL_IM (1u << 31)
#define VTD_FECTL_IP (1u << 30)
#define VTD_ICS_IWC 1u
#define VTD_IECTL_IM (1u << 31)
#define VTD_IECTL_IP (1u << 30)
#define VTD_FRCD_F (1ull << 63)

#define VTD_ECAP_QI (1ull << 1)
#define VTD_ECAP_DT (1ull << 2)
#define VTD_ECAP_IR (1ull << 3)
#define VTD_ECAP_EIM (1ull << 4)
#define VTD_ECAP_PT (1ull << 6)
#define VTD_ECAP_SC (1ull << 7)
#define VTD_ECAP_MHMV (15ull << 20)
#define VTD_ECAP_PRS (1ull << 29)
#define VTD_ECAP_SRS (1ull << 31)
#define VTD_ECAP_NWFS (1ull << 33)
#define VTD_ECAP_PASID (1ull << 40)
#define VTD_ECAP_PDS (1ull << 42)
#define VTD_ECAP_SMTS (1ull << 43)
#define VTD_ECAP_SSTS (1ull << 46)
#define VTD_ECAP_FSTS (1ull << 47)

#define VTD_MAMV 18
#define VTD_PASID_NONE 0xFFFFFFFFu

// Fault reasons.
enum {
    VTD_FR_ROOT_ENTRY_P = 0x01,
    VTD_FR_CONTEXT_ENTRY_P = 0x02,
    VTD_FR_CONTEXT_ENTRY_INV = 0x03,
    VTD_FR_ADDR_BEYOND_MGAW = 0x04,
    VTD_FR_WRITE = 0x05,
    VTD_FR_READ = 0x06,
    VTD_FR_PAGING_ENTRY_INV = 0x07,
    VTD_FR_ROOT_TABLE_INV = 0x08,
    VTD_FR_CONTEXT_TABLE_INV = 0x09,
    VTD_FR_ROOT_ENTRY_RSVD = 0x0A,
    VTD_FR_CONTEXT_ENTRY_RSVD = 0x0B,
    VTD_FR_PAGING_ENTRY_RSVD = 0x0C,
    VTD_FR_INTERRUPT_ADDR = 0x0E,
    VTD_FR_IR_REQ_RSVD = 0x20,
    VTD_FR_IR_INDEX_OVER = 0x21,
    VTD_FR_IR_ENTRY_P = 0x22,
    VTD_FR_IR_ROOT_INVAL = 0x23,
    VTD_FR_IR_IRTE_RSVD = 0x24,
    VTD_FR_IR_SID_ERR = 0x26,
    VTD_FR_PASID_DIR_ACCESS_ERR = 0x50,
    VTD_FR_PASID_DIR_ENTRY_P = 0x51,
    VTD_FR_PASID_TABLE_ACCESS_ERR = 0x58,
    VTD_FR_PASID_ENTRY_P = 0x59,
    VTD_FR_PASID_TABLE_ENTRY_INV = 0x5B,
    VTD_FR_FS_PAGING_ENTRY_INV = 0x70,
    VTD_FR_FS_PAGING_ENTRY_P = 0x71,
    VTD_FR_FS_PAGING_ENTRY_RSVD = 0x72,
    VTD_FR_PASID_ENTRY_FSPTPTR_INV = 0x73,
    VTD_FR_FS_NON_CANONICAL = 0x80,
    VTD_FR_FS_PAGING_ENTRY_US = 0x81,
    VTD_FR_FS_BIT_UPDATE_FAILED = 0x91,
    VTD_FR_SM_WRITE = 0x85,
    VTD_FR_SM_INTERRUPT_ADDR = 0x87,
    VTD_FR_MAX = 0x92,
};

// Reasons suppressed by fault-processing disable, and those not recorded
// for translation requests of address translation services.
static bool vtd_fr_qualified(int reason)
{
    switch (reason) {
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x0C: case 0x0D:
    case 0x0E: case 0x47: case 0x51: case 0x59: case 0x5B: case 0x70: case 0x71: case 0x72:
    case 0x73: case 0x80: case 0x81: case 0x85: case 0x87: case 0x91:
        return true;
    default:
        return false;
    }
}

static bool vtd_fr_recoverable(int reason)
{
    switch (reason) {
    case 0x05: case 0x06: case 0x51: case 0x59: case 0x70: case 0x71: case 0x72: case 0x73:
    case 0x80: case 0x81: case 0x85:
        return true;
    default:
        return false;
    }
}

static inline void vtd_mb(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------
// The register file

static inline uint64_t ld64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return GUINT64_FROM_LE(v);
}
static inline uint32_t ld32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return GUINT32_FROM_LE(v);
}
static inline void st64(uint8_t *p, uint64_t v)
{
    v = GUINT64_TO_LE(v);
    memcpy(p, &v, 8);
}
static inline void st32(uint8_t *p, uint32_t v)
{
    v = GUINT32_TO_LE(v);
    memcpy(p, &v, 4);
}

static void vtd_define_quad(IntelIOMMUState *s, hwaddr addr, uint64_t val, uint64_t wmask,
                            uint64_t w1cmask, uint64_t womask = 0)
{
    st64(&s->csr[addr], val);
    st64(&s->wmask[addr], wmask);
    st64(&s->w1cmask[addr], w1cmask);
    st64(&s->womask[addr], womask);
}

static void vtd_define_long(IntelIOMMUState *s, hwaddr addr, uint32_t val, uint32_t wmask,
                            uint32_t w1cmask, uint32_t womask = 0)
{
    st32(&s->csr[addr], val);
    st32(&s->wmask[addr], wmask);
    st32(&s->w1cmask[addr], w1cmask);
    st32(&s->womask[addr], womask);
}

static uint64_t vtd_get_quad(IntelIOMMUState *s, hwaddr addr)
{
    return ld64(&s->csr[addr]);
}
static uint32_t vtd_get_long(IntelIOMMUState *s, hwaddr addr)
{
    return ld32(&s->csr[addr]);
}
static void vtd_set_quad_raw(IntelIOMMUState *s, hwaddr addr, uint64_t v)
{
    st64(&s->csr[addr], v);
}
static void vtd_set_long_raw(IntelIOMMUState *s, hwaddr addr, uint32_t v)
{
    st32(&s->csr[addr], v);
}

static void vtd_set_quad(IntelIOMMUState *s, hwaddr addr, uint64_t val)
{
    uint64_t old = ld64(&s->csr[addr]), w = ld64(&s->wmask[addr]), c = ld64(&s->w1cmask[addr]);
    st64(&s->csr[addr], ((old & ~w) | (val & w)) & ~(val & c));
}

static void vtd_set_long(IntelIOMMUState *s, hwaddr addr, uint32_t val)
{
    uint32_t old = ld32(&s->csr[addr]), w = ld32(&s->wmask[addr]), c = ld32(&s->w1cmask[addr]);
    st32(&s->csr[addr], ((old & ~w) | (val & w)) & ~(val & c));
}

static uint32_t vtd_set_clear_mask_long(IntelIOMMUState *s, hwaddr addr, uint32_t clear, uint32_t set)
{
    uint32_t v = (vtd_get_long(s, addr) & ~clear) | set;
    vtd_set_long_raw(s, addr, v);
    return v;
}

static uint64_t vtd_set_clear_mask_quad(IntelIOMMUState *s, hwaddr addr, uint64_t clear, uint64_t set)
{
    uint64_t v = (vtd_get_quad(s, addr) & ~clear) | set;
    vtd_set_quad_raw(s, addr, v);
    return v;
}

static inline uint64_t vtd_aw_mask(IntelIOMMUState *s)
{
    return (1ull << s->aw_bits) - 1;
}

// Address bits (aw-bits - 1):12 of a table or page entry.
static inline uint64_t vtd_addr_bits(IntelIOMMUState *s)
{
    return vtd_aw_mask(s) & ~0xFFFull;
}

static inline bool vtd_is_interrupt_addr(hwaddr addr)
{
    return addr >= VTD_INTERRUPT_ADDR_FIRST && addr <= VTD_INTERRUPT_ADDR_LAST;
}

// ---------------------------------------------------------------------------
// Events and fault recording

static void vtd_generate_interrupt(IntelIOMMUState *s, hwaddr addr_reg, hwaddr data_reg)
{
    MsiMessage msi;
    msi.address = vtd_get_long(s, addr_reg);
    msi.data = vtd_get_long(s, data_reg);
    trace_vtd_irq_generate(msi.address, msi.data);
    apic_send_msi(&msi);
}

static void vtd_generate_fault_event(IntelIOMMUState *s, uint32_t pre_fsts)
{
    if (pre_fsts & (VTD_FSTS_PFO | VTD_FSTS_PPF | VTD_FSTS_IQE)) {
        warn_report_once("There are previous interrupt conditions to be serviced by software, "
                         "fault event is not generated");
        return;
    }
    vtd_set_clear_mask_long(s, DMAR_FECTL_REG, 0, VTD_FECTL_IP);
    if (vtd_get_long(s, DMAR_FECTL_REG) & VTD_FECTL_IM) {
        warn_report_once("Interrupt Mask set, irq is not generated");
    } else {
        vtd_generate_interrupt(s, DMAR_FEADDR_REG, DMAR_FEDATA_REG);
        vtd_set_clear_mask_long(s, DMAR_FECTL_REG, VTD_FECTL_IP, 0);
    }
}

// FSTS.PPF follows the F bit of the single fault recording register.
static void vtd_update_fsts_ppf(IntelIOMMUState *s)
{
    bool ppf = (vtd_get_quad(s, DMAR_FRCD_REG_0_2) & VTD_FRCD_F) != 0;
    trace_vtd_fsts_ppf(ppf);
    vtd_set_clear_mask_long(s, DMAR_FSTS_REG, VTD_FSTS_PPF, ppf ? VTD_FSTS_PPF : 0);
}

static void vtd_report_frcd_fault(IntelIOMMUState *s, uint16_t source_id, uint64_t hi, uint64_t lo)
{
    uint32_t fsts = vtd_get_long(s, DMAR_FSTS_REG);
    if (fsts & VTD_FSTS_PFO) {
        warn_report_once("New fault is not recorded due to Primary Fault Overflow");
        return;
    }
    uint64_t cur_hi = vtd_get_quad(s, DMAR_FRCD_REG_0_2);
    if (cur_hi & VTD_FRCD_F) {
        if ((uint16_t)cur_hi == source_id) {
            warn_report_once("New fault is not recorded due to compression of faults");
        } else {
            warn_report_once("Next Fault Recording Reg is used, new fault is not recorded, set PFO field");
            vtd_set_clear_mask_long(s, DMAR_FSTS_REG, 0, VTD_FSTS_PFO);
        }
        return;
    }
    vtd_set_quad_raw(s, DMAR_FRCD_REG_0_0, lo);
    vtd_set_quad_raw(s, DMAR_FRCD_REG_0_2, hi);
    trace_vtd_frr_new(0, hi, lo);
    if (fsts & VTD_FSTS_PPF) {
        warn_report_once("There are pending faults already, fault event is not generated");
        vtd_set_clear_mask_quad(s, DMAR_FRCD_REG_0_2, 0, VTD_FRCD_F);
        vtd_update_fsts_ppf(s);
        return;
    }
    vtd_set_clear_mask_long(s, DMAR_FSTS_REG, VTD_FSTS_FRI_MASK, 0);
    vtd_set_clear_mask_quad(s, DMAR_FRCD_REG_0_2, 0, VTD_FRCD_F);
    vtd_update_fsts_ppf(s);
    s->next_frcd_reg = 0;
    vtd_generate_fault_event(s, fsts);
}

static void vtd_report_fault(IntelIOMMUState *s, int reason, bool is_fpd_set, uint16_t source_id,
                             hwaddr addr, bool is_write, bool is_pasid, uint32_t pasid)
{
    assert(reason >= 0 && reason < VTD_FR_MAX);
    if (is_fpd_set && vtd_fr_qualified(reason)) {
        trace_vtd_fault_disabled();
        return;
    }
    trace_vtd_dmar_fault(source_id, reason, addr, is_write);
    uint64_t hi = (uint64_t)source_id | ((uint64_t)is_pasid << 31) | ((uint64_t)reason << 32) |
                  ((uint64_t)(pasid & 0xFFFFF) << 40) | ((uint64_t)!is_write << 62);
    vtd_report_frcd_fault(s, source_id, hi, addr & ~0xFFFull);
}

// ---------------------------------------------------------------------------
// Caches

typedef struct VTDIOTLBKey {
    uint64_t gfn;
    uint32_t pasid;
    uint16_t sid;
    uint8_t level;
} VTDIOTLBKey;

typedef struct VTDIOTLBEntry {
    uint64_t gfn;
    uint16_t domain_id;
    uint32_t pasid;
    uint64_t pte;
    uint64_t mask;
    uint8_t access_flags;
    uint8_t pgtt;
} VTDIOTLBEntry;

#define VTD_PGTT_FST 1
#define VTD_PGTT_SST 2
#define VTD_PGTT_PT 4

static guint vtd_iotlb_hash(gconstpointer v)
{
    const VTDIOTLBKey *k = (const VTDIOTLBKey *)v;
    uint64_t h = k->gfn | ((uint64_t)k->sid << 26) | ((uint64_t)(k->level - 1) << 42) |
                 ((uint64_t)k->pasid << 44);
    return (guint)((h >> 32) ^ (h & 0xFFFFFFFFu));
}

static gboolean vtd_iotlb_equal(gconstpointer a, gconstpointer b)
{
    const VTDIOTLBKey *x = (const VTDIOTLBKey *)a, *y = (const VTDIOTLBKey *)b;
    return x->gfn == y->gfn && x->pasid == y->pasid && x->sid == y->sid && x->level == y->level;
}

typedef struct VTDASKey {
    PCIBus *bus;
    uint8_t devfn;
    uint32_t pasid;
} VTDASKey;

static guint vtd_as_hash(gconstpointer v)
{
    const VTDASKey *k = (const VTDASKey *)v;
    return (guint)(((uintptr_t)k->bus & 0xFFFFFFFFu) << 8 | k->devfn);
}

static gboolean vtd_as_equal(gconstpointer a, gconstpointer b)
{
    const VTDASKey *x = (const VTDASKey *)a, *y = (const VTDASKey *)b;
    return x->bus == y->bus && x->devfn == y->devfn && x->pasid == y->pasid;
}

static inline void vtd_lock(IntelIOMMUState *s)
{
    yavo_rec_mutex_lock(&s->iommu_lock);
}
static inline void vtd_unlock(IntelIOMMUState *s)
{
    yavo_rec_mutex_unlock(&s->iommu_lock);
}

static uint16_t vtd_as_sid(VTDAddressSpace *as)
{
    return (uint16_t)(pci_bus_num(as->bus) << 8 | as->devfn);
}

// Callers hold the IOMMU lock.
static void vtd_context_cache_reset_locked(IntelIOMMUState *s)
{
    trace_vtd_context_cache_reset();
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, s->vtd_address_spaces);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        ((VTDAddressSpace *)value)->context_cache_gen = 0;
    }
    s->context_cache_gen = 1;
}

static void vtd_reset_caches(IntelIOMMUState *s)
{
    vtd_lock(s);
    assert(s->iotlb);
    g_hash_table_remove_all(s->iotlb);
    vtd_context_cache_reset_locked(s);
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, s->vtd_address_spaces);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        ((VTDAddressSpace *)value)->pasid_cache_valid = false;
    }
    vtd_unlock(s);
}

static VTDIOTLBEntry *vtd_lookup_iotlb(IntelIOMMUState *s, uint16_t sid, uint32_t pasid, hwaddr addr)
{
    for (uint8_t level = 1; level <= 3; level++) {
        VTDIOTLBKey key = {(addr >> (12 + 9 * (level - 1))) << (9 * (level - 1)), pasid, sid, level};
        VTDIOTLBEntry *e = (VTDIOTLBEntry *)g_hash_table_lookup(s->iotlb, &key);
        if (e) {
            return e;
        }
    }
    return nullptr;
}

static void vtd_update_iotlb(IntelIOMMUState *s, uint16_t sid, uint16_t domain_id, hwaddr addr,
                             uint64_t pte, uint8_t access_flags, uint32_t level, uint32_t pasid,
                             uint8_t pgtt)
{
    trace_vtd_iotlb_page_update(sid, addr, pte, domain_id);
    if (g_hash_table_size(s->iotlb) >= VTD_IOTLB_MAX_SIZE) {
        trace_vtd_iotlb_reset("iotlb exceeds size limit");
        g_hash_table_remove_all(s->iotlb);
    }
    uint64_t page_mask = ~((1ull << (12 + 9 * (level - 1))) - 1);
    VTDIOTLBEntry *e = g_new0(VTDIOTLBEntry, 1);
    VTDIOTLBKey *k = g_new0(VTDIOTLBKey, 1);
    e->gfn = (addr & page_mask) >> 12;
    e->domain_id = domain_id;
    e->pasid = pasid;
    e->pte = pte;
    e->mask = page_mask;
    e->access_flags = access_flags;
    e->pgtt = pgtt;
    k->gfn = e->gfn;
    k->pasid = pasid;
    k->sid = sid;
    k->level = (uint8_t)level;
    g_hash_table_replace(s->iotlb, k, e);
}

// ---------------------------------------------------------------------------
// Root, context and PASID tables

typedef struct VTDContextEntry {
    uint64_t val[4];  // legacy entries use val[0] (low) and val[1] (high)
} VTDContextEntry;

typedef struct VTDPASIDEntry {
    uint64_t val[8];
} VTDPASIDEntry;

// Translation structures are read from RAM only: a walk runs under the
// IOMMU lock on whatever thread does the DMA, and a table placed on a
// device's registers would need the big lock there (the wrong order).
static const MemAccessAttrs vtd_table_attrs = {MEMATTR_MEMORY};

static bool vtd_read_guest(hwaddr addr, void *buf, hwaddr len)
{
    vtd_mb();
    return address_space_read(&address_space_memory, addr, vtd_table_attrs, buf, len) == MEMTX_OK;
}

static bool vtd_sagaw_supported(IntelIOMMUState *s, uint32_t aw)
{
    return aw < 5 && (s->cap & (1ull << (aw + 8)));
}

static int vtd_get_pdire(IntelIOMMUState *s, uint64_t pasid_dir_base, uint32_t pasid, uint64_t *pdire)
{
    hwaddr addr = (pasid_dir_base & vtd_addr_bits(s)) + ((pasid >> 6) & 0x3FFF) * 8;
    uint64_t v;
    if (!vtd_read_guest(addr, &v, 8)) {
        return -VTD_FR_PASID_DIR_ACCESS_ERR;
    }
    *pdire = GUINT64_FROM_LE(v);
    return 0;
}

static bool vtd_pe_type_check(IntelIOMMUState *s, const VTDPASIDEntry *pe)
{
    switch ((pe->val[0] >> 6) & 7) {
    case VTD_PGTT_SST:
        return (s->ecap & VTD_ECAP_SSTS) && vtd_sagaw_supported(s, (pe->val[0] >> 2) & 7);
    case VTD_PGTT_PT:
        return (s->ecap & VTD_ECAP_PT) != 0;
    case VTD_PGTT_FST:
        return (s->ecap & VTD_ECAP_FSTS) && ((pe->val[2] >> 2) & 3) == 0;
    default:
        return false;
    }
}

static int vtd_get_pe_in_pasid_leaf_table(IntelIOMMUState *s, uint64_t pdire, uint32_t pasid,
                                          VTDPASIDEntry *pe)
{
    hwaddr addr = (pdire & vtd_addr_bits(s)) + (pasid & 0x3F) * 64;
    if (!vtd_read_guest(addr, pe, sizeof(*pe))) {
        return -VTD_FR_PASID_TABLE_ACCESS_ERR;
    }
    for (int i = 0; i < 8; i++) {
        pe->val[i] = GUINT64_FROM_LE(pe->val[i]);
    }
    if (!vtd_pe_type_check(s, pe)) {
        return -VTD_FR_PASID_TABLE_ENTRY_INV;
    }
    if (!(pe->val[0] & 1)) {
        return -VTD_FR_PASID_ENTRY_P;
    }
    return 0;
}

static int vtd_get_pe_from_pasid_table(IntelIOMMUState *s, uint64_t pasid_dir_base, uint32_t pasid,
                                       VTDPASIDEntry *pe)
{
    uint64_t pdire;
    int ret = vtd_get_pdire(s, pasid_dir_base, pasid, &pdire);
    if (ret) {
        return ret;
    }
    if (!(pdire & 1)) {
        return -VTD_FR_PASID_DIR_ENTRY_P;
    }
    return vtd_get_pe_in_pasid_leaf_table(s, pdire, pasid, pe);
}

static int vtd_ce_get_pasid_fpd(IntelIOMMUState *s, const VTDContextEntry *ce, bool *fpd, uint32_t pasid)
{
    uint64_t pdire;
    int ret = vtd_get_pdire(s, ce->val[0], pasid, &pdire);
    if (ret) {
        return ret;
    }
    if (pdire & 2) {
        *fpd = true;
        return 0;
    }
    if (!(pdire & 1)) {
        return -VTD_FR_PASID_DIR_ENTRY_P;
    }
    VTDPASIDEntry pe;
    ret = vtd_get_pe_in_pasid_leaf_table(s, pdire, pasid, &pe);
    if (ret) {
        return ret;
    }
    if (pe.val[0] & 2) {
        *fpd = true;
    }
    return 0;
}

static int vtd_ce_get_pe(IntelIOMMUState *s, const VTDContextEntry *ce, uint32_t pasid, VTDPASIDEntry *pe)
{
    return vtd_get_pe_from_pasid_table(s, ce->val[0], pasid, pe);
}

static int vtd_dev_to_context_entry(IntelIOMMUState *s, uint8_t bus_num, uint8_t devfn,
                                    VTDContextEntry *ce)
{
    uint64_t re[2];
    uint64_t rsvd_aw = ~vtd_aw_mask(s);
    if (!vtd_read_guest(s->root + bus_num * 16ull, re, 16)) {
        return -VTD_FR_ROOT_TABLE_INV;
    }
    re[0] = GUINT64_FROM_LE(re[0]);
    re[1] = GUINT64_FROM_LE(re[1]);
    uint64_t ctx_table;
    if (!s->root_scalable) {
        if (!(re[0] & 1)) {
            trace_vtd_re_not_present(bus_num);
            return -VTD_FR_ROOT_ENTRY_P;
        }
        if ((re[0] & (0xFFEull | rsvd_aw)) || re[1]) {
            warn_report_once("%s: invalid root entry: hi=0x%llx, lo=0x%llx",
                             "vtd_root_entry_rsvd_bits_check", (unsigned long long)re[1],
                             (unsigned long long)re[0]);
            return -VTD_FR_ROOT_ENTRY_RSVD;
        }
        ctx_table = re[0] & vtd_addr_bits(s);
    } else {
        uint64_t half = devfn >= 128 ? re[1] : re[0];
        if (!(half & 1)) {
            trace_vtd_re_not_present(bus_num);
            return -VTD_FR_ROOT_ENTRY_P;
        }
        if ((re[0] & (0xFFEull | rsvd_aw)) || (re[1] & (0xFFEull | rsvd_aw))) {
            warn_report_once("%s: invalid root entry: hi=0x%llx, lo=0x%llx",
                             "vtd_root_entry_rsvd_bits_check", (unsigned long long)re[1],
                             (unsigned long long)re[0]);
            return -VTD_FR_ROOT_ENTRY_RSVD;
        }
        ctx_table = half & vtd_addr_bits(s);
    }

    memset(ce, 0, sizeof(*ce));
    if (s->root_scalable) {
        if (!vtd_read_guest(ctx_table + (devfn & 0x7F) * 32ull, ce->val, 32)) {
            return -VTD_FR_CONTEXT_TABLE_INV;
        }
    } else if (!vtd_read_guest(ctx_table + devfn * 16ull, ce->val, 16)) {
        return -VTD_FR_CONTEXT_TABLE_INV;
    }
    for (int i = 0; i < 4; i++) {
        ce->val[i] = GUINT64_FROM_LE(ce->val[i]);
    }
    if (!(ce->val[0] & 1)) {
        trace_vtd_ce_not_present(bus_num, devfn);
        return -VTD_FR_CONTEXT_ENTRY_P;
    }
    if (s->root_scalable) {
        if ((ce->val[0] & (0x1E0ull | rsvd_aw)) || (ce->val[1] & 0xFFFFFFFFFFE00000ull) || ce->val[2] ||
            ce->val[3]) {
            warn_report_once("%s: invalid context entry: val[3]=%llx, val[2]=%llx, val[1]=%llx, "
                             "val[0]=%llx (reserved nonzero)",
                             "vtd_context_entry_rsvd_bits_check", (unsigned long long)ce->val[3],
                             (unsigned long long)ce->val[2], (unsigned long long)ce->val[1],
                             (unsigned long long)ce->val[0]);
            return -VTD_FR_CONTEXT_ENTRY_RSVD;
        }
        VTDPASIDEntry pe;
        return vtd_ce_get_pe(s, ce, 0, &pe);
    }
    if ((ce->val[0] & (0xFF0ull | rsvd_aw)) || (ce->val[1] & 0xFFFFFFFFFF000080ull)) {
        warn_report_once("%s: invalid context entry: hi=%llx, lo=%llx (reserved nonzero)",
                         "vtd_context_entry_rsvd_bits_check", (unsigned long long)ce->val[1],
                         (unsigned long long)ce->val[0]);
        return -VTD_FR_CONTEXT_ENTRY_RSVD;
    }
    uint32_t aw = ce->val[1] & 7;
    if (!vtd_sagaw_supported(s, aw)) {
        warn_report_once("%s: invalid context entry: hi=%llx, lo=%llx (level %d not supported)",
                         "vtd_dev_to_context_entry", (unsigned long long)ce->val[1],
                         (unsigned long long)ce->val[0], (int)aw + 2);
        return -VTD_FR_CONTEXT_ENTRY_INV;
    }
    uint32_t type = (ce->val[0] >> 2) & 3;
    if (type == 1 && !s->x86_iommu.dt_supported) {
        warn_report_once("%s: DT specified but not supported", "vtd_ce_type_check");
        return -VTD_FR_CONTEXT_ENTRY_INV;
    }
    if (type == 3) {
        warn_report_once("%s: unknown ce type: %u", "vtd_ce_type_check", 12u);
        return -VTD_FR_CONTEXT_ENTRY_INV;
    }
    return 0;
}

// The domain of a context: the legacy entry's or the PASID entry's.
static int vtd_get_domain_id(IntelIOMMUState *s, const VTDContextEntry *ce, uint32_t pasid,
                             uint16_t *did)
{
    if (!s->root_scalable) {
        *did = (uint16_t)(ce->val[1] >> 8);
        return 0;
    }
    VTDPASIDEntry pe;
    int ret = vtd_ce_get_pe(s, ce, pasid, &pe);
    if (ret) {
        return ret;
    }
    *did = (uint16_t)pe.val[1];
    return 0;
}

static bool vtd_ce_is_pt(IntelIOMMUState *s, const VTDContextEntry *ce, uint32_t pasid)
{
    if (!s->root_scalable) {
        return ((ce->val[0] >> 2) & 3) == 2;
    }
    VTDPASIDEntry pe;
    if (vtd_ce_get_pe(s, ce, pasid, &pe)) {
        return false;
    }
    return ((pe.val[0] >> 6) & 7) == VTD_PGTT_PT;
}

static bool vtd_as_pt_enabled(VTDAddressSpace *as)
{
    IntelIOMMUState *s = as->iommu_state;
    VTDContextEntry ce;
    if (vtd_dev_to_context_entry(s, (uint8_t)pci_bus_num(as->bus), as->devfn, &ce)) {
        return false;
    }
    return vtd_ce_is_pt(s, &ce, as->pasid);
}

// ---------------------------------------------------------------------------
// Per-device address spaces

static bool vtd_switch_address_space(VTDAddressSpace *as)
{
    assert(as);
    IntelIOMMUState *s = as->iommu_state;
    bool pt = s->dmar_enabled && vtd_as_pt_enabled(as);
    bool use_iommu = s->dmar_enabled && !pt;
    trace_vtd_switch_address_space(pci_bus_num(as->bus), as->devfn >> 3, as->devfn & 7, use_iommu);
    bool take = !bql_locked();
    if (take) {
        bql_lock();
    }
    if (use_iommu) {
        memory_region_set_enabled(&as->nodmar, false);
        memory_region_set_enabled(&as->iommu.parent_obj, true);
        memory_region_set_enabled(&as->iommu_ir, as->pasid == 0);
    } else {
        memory_region_set_enabled(&as->iommu.parent_obj, false);
        memory_region_set_enabled(&as->iommu_ir, false);
        memory_region_set_enabled(&as->nodmar, true);
    }
    memory_region_set_enabled(&as->iommu_ir_fault, pt && as->pasid != 0);
    if (take) {
        bql_unlock();
    }
    return use_iommu;
}

static void vtd_switch_address_space_all(IntelIOMMUState *s)
{
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, s->vtd_address_spaces);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        vtd_switch_address_space((VTDAddressSpace *)value);
    }
}

// Tells one notifier that everything it covers is gone, in naturally
// aligned pieces.
static void vtd_address_space_unmap(VTDAddressSpace *as, IommuEventNotifier *n)
{
    IntelIOMMUState *s = as->iommu_state;
    hwaddr start = n->start, end = n->end;
    if (end > vtd_aw_mask(s)) {
        end = vtd_aw_mask(s);
    }
    if (start > end) {
        return;
    }
    trace_vtd_as_unmap_whole(pci_bus_num(as->bus), as->devfn >> 3, as->devfn & 7, start, end - start + 1);
    while (end - start + 1 >= 4096 || (start == 0 && end == UINT64_MAX)) {
        uint64_t mask = dma_aligned_pow2_mask(start, end, 64);
        assert(mask);
        IommuEvent event = {};
        event.type = IOMMU_NOTIFIER_UNMAP;
        event.entry.target_as = &address_space_memory;
        event.entry.iova = start;
        event.entry.addr_mask = mask;
        event.entry.perm = IOMMU_NONE;
        memory_region_notify_iommu_one(n, &event);
        if (mask == UINT64_MAX || start + mask == end) {
            break;
        }
        start += mask + 1;
    }
    // What was announced to map notifiers in the range is gone.
    DMAMap gone = {n->start, 0, end - n->start, IOMMU_NONE};
    iova_tree_remove(as->iova_tree, gone);
}

static void vtd_address_space_unmap_all(IntelIOMMUState *s)
{
    for (VTDAddressSpace *as = s->notifiers_list; as; as = as->next_notifier) {
        for (IommuEventNotifier *n = as->iommu.iommu_notify; n; n = n->next) {
            vtd_address_space_unmap(as, n);
        }
    }
}

static int vtd_sync_shadow_page_table_range(VTDAddressSpace *as, const VTDContextEntry *ce, hwaddr addr,
                                            hwaddr size);

// Brings the notifiers of one address space up to date: map notifiers get
// the differences of a walk of the whole space against what they were
// told; without map notifiers every range is unmapped.
static void vtd_address_space_sync(VTDAddressSpace *as)
{
    if (as->notifier_flags & IOMMU_NOTIFIER_MAP) {
        VTDContextEntry ce;
        int ret = vtd_dev_to_context_entry(as->iommu_state, (uint8_t)pci_bus_num(as->bus), as->devfn, &ce);
        if (!ret) {
            vtd_sync_shadow_page_table_range(as, &ce, 0, UINT64_MAX);
        } else if (ret == -VTD_FR_CONTEXT_ENTRY_P) {
            for (IommuEventNotifier *n = as->iommu.iommu_notify; n; n = n->next) {
                vtd_address_space_unmap(as, n);
            }
        }
        return;
    }
    for (IommuEventNotifier *n = as->iommu.iommu_notify; n; n = n->next) {
        memory_region_unmap_iommu_notifier_range(n);
    }
}

static void vtd_address_space_sync_all(IntelIOMMUState *s)
{
    for (VTDAddressSpace *as = s->notifiers_list; as; as = as->next_notifier) {
        vtd_address_space_sync(as);
    }
}

// Everything changed: translation switched, or a new root table.
static void vtd_refresh_all(IntelIOMMUState *s)
{
    vtd_reset_caches(s);
    vtd_address_space_unmap_all(s);
    vtd_switch_address_space_all(s);
}

VTDAddressSpace *vtd_find_add_as(IntelIOMMUState *s, PCIBus *bus, int devfn, int pasid)
{
    VTDASKey key = {bus, (uint8_t)devfn, pasid < 0 ? 0u : (uint32_t)pasid};
    vtd_lock(s);
    VTDAddressSpace *as = (VTDAddressSpace *)g_hash_table_lookup(s->vtd_address_spaces, &key);
    vtd_unlock(s);
    if (as) {
        return as;
    }
    bool take = !bql_locked();
    if (take) {
        bql_lock();
    }
    vtd_lock(s);
    as = (VTDAddressSpace *)g_hash_table_lookup(s->vtd_address_spaces, &key);
    if (!as) {
        char name[64];
        if (key.pasid) {
            snprintf(name, sizeof(name), "vtd-%02x.%x-pasid-%x", devfn >> 3, devfn & 7, key.pasid);
        } else {
            snprintf(name, sizeof(name), "vtd-%02x.%x", devfn >> 3, devfn & 7);
        }
        char *iommu_name = g_strdup_printf("%s-dmar", name);
        as = g_new0(VTDAddressSpace, 1);
        as->bus = bus;
        as->devfn = (uint8_t)devfn;
        as->pasid = key.pasid;
        as->iommu_state = s;
        as->context_cache_gen = 0;
        as->iova_tree = iova_tree_new();
        memory_region_init(&as->root, OBJECT(s), name, UINT64_MAX);
        memory_region_init_iommu(&as->iommu, sizeof(as->iommu), TYPE_INTEL_IOMMU_MEMORY_REGION,
                                 OBJECT(s), iommu_name, UINT64_MAX);
        memory_region_init_alias(&as->nodmar, OBJECT(s), "vtd-nodmar", &s->mr_nodmar, 0,
                                 memory_region_size(&s->mr_nodmar));
        memory_region_init_alias(&as->iommu_ir, OBJECT(s), "vtd-ir", &s->mr_ir, 0,
                                 memory_region_size(&s->mr_ir));
        extern const MemoryRegionAccessOps vtd_mem_ir_fault_ops;
        memory_region_init_io(&as->iommu_ir_fault, OBJECT(s), &vtd_mem_ir_fault_ops, as, "vtd-no-ir",
                              VTD_INTERRUPT_ADDR_LAST - VTD_INTERRUPT_ADDR_FIRST + 1);
        // The interrupt window sits above the translated space rather than
        // inside it: the same accesses reach it.
        memory_region_add_subregion_overlap(&as->root, 0, &as->iommu.parent_obj, 0);
        memory_region_add_subregion_overlap(&as->root, 0, &as->nodmar, 0);
        memory_region_add_subregion_overlap(&as->root, VTD_INTERRUPT_ADDR_FIRST, &as->iommu_ir, 1);
        memory_region_add_subregion_overlap(&as->root, VTD_INTERRUPT_ADDR_FIRST, &as->iommu_ir_fault, 2);
        address_space_init(&as->as, &as->root, "vtd-root");
        g_free(iommu_name);
        VTDASKey *k = g_new(VTDASKey, 1);
        *k = key;
        g_hash_table_insert(s->vtd_address_spaces, k, as);
        vtd_switch_address_space(as);
    }
    vtd_unlock(s);
    if (take) {
        bql_unlock();
    }
    return as;
}

static VTDAddressSpace *vtd_get_as_by_sid_and_pasid(IntelIOMMUState *s, uint16_t sid, uint32_t pasid)
{
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, s->vtd_address_spaces);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        VTDAddressSpace *as = (VTDAddressSpace *)value;
        if (vtd_as_sid(as) == sid && as->pasid == pasid) {
            return as;
        }
    }
    return nullptr;
}

static VTDAddressSpace *vtd_get_as_by_sid(IntelIOMMUState *s, uint16_t sid)
{
    return vtd_get_as_by_sid_and_pasid(s, sid, 0);
}

// ---------------------------------------------------------------------------
// DMA translation

static bool vtd_sspte_nonzero_rsvd(IntelIOMMUState *s, uint64_t pte, uint32_t level)
{
    if (level < 1 || level > 4) {
        return true;
    }
    if ((level == 2 || level == 3) && (pte & (1ull << 7))) {
        return (pte & s->ss_rsvd_large[level]) != 0;
    }
    return (pte & s->ss_rsvd[level]) != 0;
}

static bool vtd_fspte_nonzero_rsvd(IntelIOMMUState *s, uint64_t pte, uint32_t level)
{
    if (level < 1 || level > 4) {
        return true;
    }
    if ((level == 2 || level == 3) && (pte & (1ull << 7))) {
        return (pte & s->fs_rsvd_large[level]) != 0;
    }
    return (pte & s->fs_rsvd[level]) != 0;
}

static bool vtd_is_leaf(uint64_t pte, uint32_t level)
{
    return level == 1 || ((level == 2 || level == 3) && (pte & (1ull << 7)));
}

// Reads the entry at index of a table; false when it cannot be read.
static bool vtd_get_pte_checked(hwaddr base, uint32_t index, uint64_t *pte)
{
    uint64_t v;
    if (!vtd_read_guest(base + index * 8ull, &v, 8)) {
        return false;
    }
    *pte = GUINT64_FROM_LE(v);
    return true;
}

static inline uint32_t vtd_iova_index(hwaddr iova, uint32_t level)
{
    return (uint32_t)(iova >> (12 + 9 * (level - 1))) & 0x1FF;
}

typedef struct VTDWalk {
    uint64_t pte;
    uint32_t level;
    bool reads;
    bool writes;
} VTDWalk;

static int vtd_iova_to_sspte(IntelIOMMUState *s, uint64_t table, uint32_t levels, uint32_t aw,
                             hwaddr iova, bool is_write, uint32_t pasid, VTDWalk *w)
{
    uint32_t width = MIN(aw * 9 + 30, (uint32_t)s->aw_bits);
    if (width < 64 && (iova >> width)) {
        warn_report_once("%s: detected IOVA overflow (iova=0x%llx,pasid=0x%x)", "vtd_iova_to_sspte",
                         (unsigned long long)iova, pasid);
        return -VTD_FR_ADDR_BEYOND_MGAW;
    }
    if (levels < 1 || levels > 4) {
        return -VTD_FR_CONTEXT_ENTRY_INV;
    }
    w->reads = w->writes = true;
    uint32_t level = levels;
    for (;;) {
        uint64_t pte;
        if (!vtd_get_pte_checked(table, vtd_iova_index(iova, level), &pte)) {
            warn_report_once("%s: detected read error on DMAR sspte (iova=0x%llx, pasid=0x%x)",
                             "vtd_iova_to_sspte", (unsigned long long)iova, pasid);
            return level == levels ? -VTD_FR_CONTEXT_ENTRY_INV : -VTD_FR_PAGING_ENTRY_INV;
        }
        w->reads = w->reads && (pte & 1);
        w->writes = w->writes && (pte & 2);
        if (is_write ? !(pte & 2) : !(pte & 1)) {
            warn_report_once("%s: detected sspte permission error (iova=0x%llx, level=0x%x, "
                             "sspte=0x%llx, write=%d, pasid=0x%x)",
                             "vtd_iova_to_sspte", (unsigned long long)iova, level,
                             (unsigned long long)pte, is_write, pasid);
            return is_write ? -VTD_FR_WRITE : -VTD_FR_READ;
        }
        if (vtd_sspte_nonzero_rsvd(s, pte, level)) {
            warn_report_once("%s: detected splte reserve non-zero iova=0x%llx, level=0x%x"
                             "sspte=0x%llx, pasid=0x%X)",
                             "vtd_iova_to_sspte", (unsigned long long)iova, level,
                             (unsigned long long)pte, pasid);
            return -VTD_FR_PAGING_ENTRY_RSVD;
        }
        if (vtd_is_leaf(pte, level)) {
            w->pte = pte;
            w->level = level;
            return 0;
        }
        table = pte & vtd_addr_bits(s);
        level--;
    }
}

// ---------------------------------------------------------------------------
// The walk that feeds map notifiers: every mapping of the second-stage
// tables in a range, compared against what the address space announced.

typedef int (*VTDPageWalkHook)(IommuEvent *event, void *opaque);

typedef struct VTDPageWalkInfo {
    VTDAddressSpace *as;
    VTDPageWalkHook hook;
    void *opaque;
    bool notify_unmap;
    uint8_t aw;
    uint16_t domain_id;
} VTDPageWalkInfo;

static int vtd_page_walk_one(IommuEvent *event, VTDPageWalkInfo *info)
{
    VTDAddressSpace *as = info->as;
    IommuTranslation *e = &event->entry;
    DMAMap target = {e->iova, e->translated_addr, e->addr_mask, (uint32_t)e->perm};
    const DMAMap *mapped = iova_tree_find(as->iova_tree, &target);
    assert(info->hook && "hook_fn");
    if (event->type == IOMMU_NOTIFIER_UNMAP && !info->notify_unmap) {
        trace_vtd_page_walk_one_skip_unmap(e->iova, e->addr_mask);
        return 0;
    }
    if (event->type == IOMMU_NOTIFIER_MAP) {
        if (mapped) {
            if (mapped->iova == target.iova && mapped->size == target.size &&
                mapped->translated_addr == target.translated_addr && mapped->perm == target.perm) {
                trace_vtd_page_walk_one_skip_map(e->iova, e->addr_mask, e->translated_addr);
                return 0;
            }
            // The translation changed: take the old one back first.
            IommuEvent cache = *event;
            cache.type = IOMMU_NOTIFIER_UNMAP;
            cache.entry.perm = IOMMU_NONE;
            trace_vtd_page_walk_one(info->domain_id, e->iova, e->translated_addr, e->addr_mask, IOMMU_NONE);
            int ret = info->hook(&cache, info->opaque);
            if (ret) {
                return ret;
            }
            iova_tree_remove(as->iova_tree, target);
        }
        iova_tree_insert(as->iova_tree, &target);
    } else {
        if (!mapped) {
            trace_vtd_page_walk_one_skip_unmap(e->iova, e->addr_mask);
            return 0;
        }
        iova_tree_remove(as->iova_tree, target);
    }
    trace_vtd_page_walk_one(info->domain_id, e->iova, e->translated_addr, e->addr_mask, e->perm);
    return info->hook(event, info->opaque);
}

// Walks [start, end) of the table at addr, of LEVEL (1 holds 4 KiB pages).
static int vtd_page_walk_level(IntelIOMMUState *s, uint64_t addr, uint64_t start, uint64_t end, uint32_t level,
                               bool read, bool write, VTDPageWalkInfo *info)
{
    trace_vtd_page_walk_level(addr, level, start, end);
    if (start >= end) {
        return 0;
    }
    uint64_t size = 1ull << (9 * level + 3);
    for (uint64_t iova = start, next; iova < end; iova = next) {
        next = (iova & ~(size - 1)) + size;
        uint64_t pte;
        if (!vtd_get_pte_checked(addr, vtd_iova_index(iova, level), &pte)) {
            trace_vtd_page_walk_skip_read(iova, next);
            continue;
        }
        if (vtd_sspte_nonzero_rsvd(s, pte, level)) {
            trace_vtd_page_walk_skip_reserve(iova, next);
            continue;
        }
        bool r = read && (pte & 1);
        bool w = write && (pte & 2);
        int ret;
        if (!vtd_is_leaf(pte, level) && (r || w)) {
            ret = vtd_page_walk_level(s, pte & vtd_addr_bits(s), iova, MIN(next, end), level - 1, r, w, info);
        } else {
            IommuEvent event = {};
            event.entry.target_as = &address_space_memory;
            event.entry.iova = iova & ~(size - 1);
            event.entry.addr_mask = size - 1;
            event.entry.translated_addr = pte & vtd_addr_bits(s) & ~(size - 1);
            event.entry.perm = (r ? IOMMU_RO : 0) | (w ? IOMMU_WO : 0);
            event.type = event.entry.perm ? IOMMU_NOTIFIER_MAP : IOMMU_NOTIFIER_UNMAP;
            ret = vtd_page_walk_one(&event, info);
        }
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Walks [start, end] of the second-stage tables of a context (end inclusive,
// lowered to the width the tables cover). First-stage and pass-through
// contexts have nothing to walk.
static int vtd_page_walk(IntelIOMMUState *s, const VTDContextEntry *ce, uint64_t start, uint64_t end,
                         VTDPageWalkInfo *info, uint32_t pasid)
{
    uint64_t table;
    uint32_t aw;
    if (vtd_ce_is_pt(s, ce, pasid)) {
        return 0;
    }
    if (s->root_scalable) {
        VTDPASIDEntry pe;
        if (s->fsts || vtd_ce_get_pe(s, ce, pasid, &pe)) {
            return 0;
        }
        table = pe.val[0] & vtd_addr_bits(s);
        aw = (pe.val[0] >> 2) & 7;
    } else {
        table = ce->val[0] & vtd_addr_bits(s);
        aw = ce->val[1] & 7;
    }
    if (aw + 2 > 4) {
        return 0;
    }
    uint32_t width = MIN(aw * 9 + 30, (uint32_t)info->aw);
    uint64_t limit = 1ull << width;  // width is at most 57
    if (start >= limit) {
        return 0;
    }
    // The level walk takes an exclusive end.
    uint64_t stop = end >= limit - 1 ? limit : end + 1;
    return vtd_page_walk_level(s, table, start, stop, aw + 2, true, true, info);
}

static int vtd_sync_shadow_page_hook(IommuEvent *event, void *opaque)
{
    memory_region_notify_iommu((IommuRegion *)opaque, 0, *event);
    return 0;
}

// Tells every notifier of the address space what changed in [addr, addr +
// size) (size 2^64 - 1: everything), unmaps included.
static int vtd_sync_shadow_page_table_range(VTDAddressSpace *as, const VTDContextEntry *ce, hwaddr addr,
                                            hwaddr size)
{
    IntelIOMMUState *s = as->iommu_state;
    uint16_t did = 0;
    if (vtd_get_domain_id(s, ce, as->pasid, &did)) {
        return 0;
    }
    VTDPageWalkInfo info = {as, vtd_sync_shadow_page_hook, &as->iommu, true, s->aw_bits, did};
    uint64_t last = size == UINT64_MAX || addr + size - 1 < addr ? UINT64_MAX : addr + size - 1;
    return vtd_page_walk(s, ce, addr, last, &info, as->pasid);
}

static bool vtd_set_fspte_bits(hwaddr addr, uint64_t pte)
{
    vtd_mb();
    uint64_t v = GUINT64_TO_LE(pte);
    return address_space_write(&address_space_memory, addr, vtd_table_attrs, &v, 8) == MEMTX_OK;
}

static int vtd_iova_to_fspte(IntelIOMMUState *s, uint64_t table, uint32_t aw, hwaddr iova,
                             bool is_write, bool is_ats, uint32_t pasid, VTDWalk *w,
                             uint32_t *fault_level)
{
    uint32_t width = MIN(aw * 9 + 30, (uint32_t)s->aw_bits);
    *fault_level = 4;
    if (width < 64) {
        uint64_t upper = iova >> (width - 1);
        if (upper != 0 && upper != (UINT64_MAX >> (width - 1))) {
            warn_report_once("%s: detected non canonical IOVA (iova=0x%llx,pasid=0x%x)",
                             "vtd_iova_to_fspte", (unsigned long long)iova, pasid);
            return -VTD_FR_FS_NON_CANONICAL;
        }
    }
    w->reads = true;
    w->writes = true;
    for (uint32_t level = 4; level >= 1; level--) {
        *fault_level = level;
        hwaddr addr = table + vtd_iova_index(iova, level) * 8ull;
        uint64_t pte;
        if (!vtd_get_pte_checked(table, vtd_iova_index(iova, level), &pte)) {
            return level == 4 ? -VTD_FR_PASID_ENTRY_FSPTPTR_INV : -VTD_FR_FS_PAGING_ENTRY_INV;
        }
        if (!(pte & 1)) {
            return -VTD_FR_FS_PAGING_ENTRY_P;
        }
        if (!(pte & 4)) {
            return -VTD_FR_FS_PAGING_ENTRY_US;
        }
        w->writes = w->writes && (pte & 2);
        if (is_write && !(pte & 2)) {
            if (!is_ats) {
                return -VTD_FR_SM_WRITE;
            }
            is_write = false;
        }
        if (vtd_fspte_nonzero_rsvd(s, pte, level)) {
            warn_report_once("%s: detected fspte reserved non-zero iova=0x%llx, level=0x%x"
                             "fspte=0x%llx, pasid=0x%X)",
                             "vtd_iova_to_fspte", (unsigned long long)iova, level,
                             (unsigned long long)pte, pasid);
            return -VTD_FR_FS_PAGING_ENTRY_RSVD;
        }
        bool leaf = vtd_is_leaf(pte, level);
        uint64_t want = leaf ? ((1ull << 5) | (is_write ? (1ull << 6) : 0)) : (1ull << 5);
        if ((pte & want) != want) {
            pte |= want;
            if (!vtd_set_fspte_bits(addr, pte)) {
                return -VTD_FR_FS_BIT_UPDATE_FAILED;
            }
        }
        if (leaf) {
            w->pte = pte;
            w->level = level;
            return 0;
        }
        table = pte & vtd_addr_bits(s);
    }
    return -VTD_FR_FS_PAGING_ENTRY_INV;
}

static IommuTranslation vtd_translate_fail(hwaddr mask)
{
    IommuTranslation r = {};
    r.target_as = &address_space_memory;
    r.addr_mask = mask;
    r.perm = IOMMU_NONE;
    return r;
}

static IommuTranslation vtd_identity(hwaddr addr)
{
    IommuTranslation r = {};
    r.target_as = &address_space_memory;
    r.iova = addr & ~0xFFFull;
    r.translated_addr = addr & ~0xFFFull;
    r.addr_mask = 0xFFF;
    r.perm = IOMMU_RW;
    return r;
}

static IommuTranslation vtd_iommu_translate(IommuRegion *iommu, hwaddr addr, int flag, int iommu_idx)
{
    VTDAddressSpace *as = (VTDAddressSpace *)((char *)iommu - offsetof(VTDAddressSpace, iommu));
    IntelIOMMUState *s = as->iommu_state;
    uint8_t bus_num = (uint8_t)pci_bus_num(as->bus);
    uint16_t sid = (uint16_t)(bus_num << 8 | as->devfn);
    bool is_write = (flag & IOMMU_WO) != 0;
    bool is_ats = iommu_idx == 2;
    uint32_t pasid = as->pasid;

    if (!s->dmar_enabled) {
        return vtd_identity(addr);
    }
    if (iommu_idx == 1 && s->root_scalable) {
        if (!pasid) {
            return vtd_identity(addr);
        }
        warn_report_once("%s: translated request with PASID not allowed (pasid=0x%x)",
                         "vtd_iommu_translate", pasid);
        return vtd_translate_fail(0xFFF);
    }
    if (vtd_is_interrupt_addr(addr)) {
        // The interrupt window above this region takes these accesses.
        return vtd_translate_fail(0xFFF);
    }

    vtd_lock(s);
    VTDIOTLBEntry *hit = vtd_lookup_iotlb(s, sid, pasid, addr);
    IommuTranslation r;
    if (hit) {
        trace_vtd_iotlb_page_hit(sid, addr, hit->pte, hit->domain_id);
        r.target_as = &address_space_memory;
        r.iova = addr & hit->mask;
        r.translated_addr = hit->pte & hit->mask & vtd_addr_bits(s);
        r.addr_mask = ~hit->mask;
        r.perm = hit->access_flags & (is_write ? IOMMU_RW : IOMMU_RO);
        vtd_unlock(s);
        return r;
    }

    VTDContextEntry ce;
    bool fpd = false;
    int ret;
    hwaddr fail_mask = 0xFFF;
    if (as->context_cache_gen == s->context_cache_gen) {
        ce.val[0] = as->context_entry[0];
        ce.val[1] = as->context_entry[1];
        ce.val[2] = as->context_entry[2];
        ce.val[3] = as->context_entry[3];
        trace_vtd_iotlb_cc_hit(bus_num, as->devfn, ce.val[1], ce.val[0], as->context_cache_gen);
        ret = 0;
    } else {
        ret = vtd_dev_to_context_entry(s, bus_num, as->devfn, &ce);
        if (!ret) {
            trace_vtd_iotlb_cc_update(bus_num, as->devfn, ce.val[1], ce.val[0], as->context_cache_gen,
                                      s->context_cache_gen);
            memcpy(as->context_entry, ce.val, sizeof(ce.val));
            as->context_cache_gen = s->context_cache_gen;
        }
    }
    if (!ret) {
        fpd = (ce.val[0] & 2) != 0;
        if (!fpd && s->root_scalable) {
            ret = vtd_ce_get_pasid_fpd(s, &ce, &fpd, pasid);
        }
    }
    if (ret) {
        if (!(is_ats && vtd_fr_recoverable(-ret))) {
            vtd_report_fault(s, -ret, fpd, sid, addr, is_write, false, 0);
        }
        vtd_unlock(s);
        warn_report_once("%s: detected translation failure (dev=%02x:%02x:%02x, iova=0x%llx)",
                         "vtd_iommu_translate", bus_num, as->devfn >> 3, as->devfn & 7,
                         (unsigned long long)addr);
        return vtd_translate_fail(0xFFF);
    }

    if (vtd_ce_is_pt(s, &ce, pasid)) {
        trace_vtd_translate_pt(sid, addr);
        vtd_unlock(s);
        // Take the device off the IOMMU while pass-through holds; that
        // changes the memory map, which needs the big lock.
        if (bql_locked()) {
            VTDAddressSpace *sid_as = vtd_get_as_by_sid(s, sid);
            if (sid_as) {
                bool success = !vtd_switch_address_space(sid_as);
                trace_vtd_pt_enable_fast_path(sid, success);
            }
        }
        return vtd_identity(addr);
    }

    VTDWalk w = {};
    uint16_t did = 0;
    uint8_t pgtt;
    bool first_stage = s->fsts && s->root_scalable;
    if (s->root_scalable) {
        VTDPASIDEntry pe;
        ret = vtd_ce_get_pe(s, &ce, pasid, &pe);
        if (!ret) {
            did = (uint16_t)pe.val[1];
            uint32_t aw = (pe.val[0] >> 2) & 7;
            if (first_stage) {
                uint32_t fault_level = 4;
                ret = vtd_iova_to_fspte(s, pe.val[2] & vtd_addr_bits(s), aw, addr, is_write, is_ats,
                                        pasid, &w, &fault_level);
                if (ret) {
                    fail_mask = (1ull << (12 + 9 * (fault_level - 1))) - 1;
                }
            } else {
                ret = vtd_iova_to_sspte(s, pe.val[0] & vtd_addr_bits(s), aw + 2, aw, addr, is_write,
                                        pasid, &w);
            }
        }
    } else {
        did = (uint16_t)(ce.val[1] >> 8);
        uint32_t aw = ce.val[1] & 7;
        ret = vtd_iova_to_sspte(s, ce.val[0] & vtd_addr_bits(s), aw + 2, aw, addr, is_write, pasid, &w);
    }
    pgtt = first_stage ? VTD_PGTT_FST : VTD_PGTT_SST;

    if (!ret) {
        uint64_t size = 1ull << (12 + 9 * (w.level - 1));
        uint64_t base = w.pte & vtd_addr_bits(s) & ~(size - 1);
        if (base <= VTD_INTERRUPT_ADDR_LAST && base + size - 1 >= VTD_INTERRUPT_ADDR_FIRST) {
            warn_report_once("%s: xlat address is in interrupt range (iova=0x%llx, level=0x%x, "
                             "pte=0x%llx, write=%d, xlat=0x%llx, size=0x%llx, pasid=0x%x)",
                             "vtd_do_iommu_translate", (unsigned long long)addr, w.level,
                             (unsigned long long)w.pte, is_write, (unsigned long long)base,
                             (unsigned long long)size, pasid);
            ret = s->scalable_mode ? -VTD_FR_SM_INTERRUPT_ADDR : -VTD_FR_INTERRUPT_ADDR;
        }
    }
    if (ret) {
        if (!(is_ats && vtd_fr_recoverable(-ret))) {
            vtd_report_fault(s, -ret, fpd, sid, addr, is_write, pasid != 0, pasid);
        }
        vtd_unlock(s);
        warn_report_once("%s: detected translation failure (dev=%02x:%02x:%02x, iova=0x%llx)",
                         "vtd_iommu_translate", bus_num, as->devfn >> 3, as->devfn & 7,
                         (unsigned long long)addr);
        return vtd_translate_fail(fail_mask);
    }

    uint8_t access = IOMMU_RO | (w.writes ? IOMMU_WO : 0);
    if (!first_stage && !w.reads) {
        access &= ~IOMMU_RO;
    }
    vtd_update_iotlb(s, sid, did, addr, w.pte, access, w.level, pasid, pgtt);
    uint64_t page_mask = ~((1ull << (12 + 9 * (w.level - 1))) - 1);
    r.target_as = &address_space_memory;
    r.iova = addr & page_mask;
    r.translated_addr = w.pte & page_mask & vtd_addr_bits(s);
    r.addr_mask = ~page_mask;
    r.perm = access & (is_write ? IOMMU_RW : IOMMU_RO);
    vtd_unlock(s);
    trace_vtd_dmar_translate(bus_num, as->devfn >> 3, as->devfn & 7, addr, r.translated_addr, r.addr_mask);
    return r;
}

// ---------------------------------------------------------------------------
// Interrupt remapping

static const uint16_t vtd_svt_sq_mask[4] = {0xFFFF, 0xFFFB, 0xFFF9, 0xFFF8};

static void vtd_report_ir_fault(IntelIOMMUState *s, uint16_t sid, int reason, uint32_t index)
{
    uint64_t hi = (uint64_t)sid | ((uint64_t)reason << 32);
    uint64_t lo = reason == VTD_FR_IR_REQ_RSVD ? 0 : (uint64_t)index << 48;
    vtd_report_frcd_fault(s, sid, hi, lo);
}

static int vtd_interrupt_remap_msi(IntelIOMMUState *s, MsiMessage *origin, MsiMessage *translated,
                                   uint16_t sid, bool do_fault)
{
    assert(origin && translated);
    trace_vtd_ir_remap_msi_req(origin->address, origin->data);
    if (!s->intr_enabled) {
        *translated = *origin;
        goto out;
    }
    if (origin->address >> 32) {
        warn_report_once("%s: MSI address high 32 bits non-zero detected: address=0x%llx",
                         "vtd_interrupt_remap_msi", (unsigned long long)origin->address);
        if (do_fault) {
            vtd_report_ir_fault(s, sid, VTD_FR_IR_REQ_RSVD, 0);
        }
        return -EINVAL;
    }
    if (((origin->address >> 20) & 0xFFF) != 0xFEE) {
        warn_report_once("%s: MSI address low 32 bit invalid: 0x%x", "vtd_interrupt_remap_msi",
                         (uint32_t)origin->address);
        if (do_fault) {
            vtd_report_ir_fault(s, sid, VTD_FR_IR_REQ_RSVD, 0);
        }
        return -EINVAL;
    }
    if (!(origin->address & (1u << 4))) {
        // Compatibility format passes unchanged.
        *translated = *origin;
        goto out;
    }
    {
        uint32_t addr = (uint32_t)origin->address;
        bool shv = (addr >> 3) & 1;
        uint32_t index = ((addr >> 5) & 0x7FFF) | (((addr >> 2) & 1) << 15);
        if (shv) {
            index = (index + (origin->data & 0xFFFF)) & 0xFFFF;
        }
        if (index >= s->intr_size) {
            warn_report_once("%s: index too large: ind=0x%x", "vtd_irte_get", index);
            if (do_fault) {
                vtd_report_ir_fault(s, sid, VTD_FR_IR_INDEX_OVER, index);
            }
            return -EINVAL;
        }
        hwaddr irte_addr = s->intr_root + index * 16ull;
        uint64_t irte[2];
        if (!vtd_read_guest(irte_addr, irte, 16)) {
            warn_report_once("%s: read failed: ind=0x%x addr=0x%llx", "vtd_irte_get", index,
                             (unsigned long long)irte_addr);
            if (do_fault) {
                vtd_report_ir_fault(s, sid, VTD_FR_IR_ROOT_INVAL, index);
            }
            return -EINVAL;
        }
        uint64_t lo = GUINT64_FROM_LE(irte[0]), hi = GUINT64_FROM_LE(irte[1]);
        trace_vtd_ir_irte_get(index, hi, lo);
        bool fpd = (lo >> 1) & 1;
        if (!(lo & 1)) {
            warn_report_once("%s: detected non-present IRTE (index=%u, high=0x%llx, low=0x%llx)",
                             "vtd_irte_get", index, (unsigned long long)hi, (unsigned long long)lo);
            if (do_fault && !fpd) {
                vtd_report_ir_fault(s, sid, VTD_FR_IR_ENTRY_P, index);
            }
            return -EINVAL;
        }
        if ((lo & 0xFF007000ull) || (hi >> 20)) {
            warn_report_once("%s: detected non-zero reserved IRTE (index=%u, high=0x%llx, low=0x%llx)",
                             "vtd_irte_get", index, (unsigned long long)hi, (unsigned long long)lo);
            if (do_fault && !fpd) {
                vtd_report_ir_fault(s, sid, VTD_FR_IR_IRTE_RSVD, index);
            }
            return -EINVAL;
        }
        if (sid != 0xFFFF) {
            uint16_t irte_sid = (uint16_t)hi;
            uint32_t sq = (hi >> 16) & 3, svt = (hi >> 18) & 3;
            bool bad = false;
            if (svt == 1) {
                if ((sid ^ irte_sid) & vtd_svt_sq_mask[sq]) {
                    warn_report_once("%s: invalid IRTE SID (index=%u, sid=%u, source_id=%u)",
                                     "vtd_irte_get", index, sid, irte_sid);
                    bad = true;
                }
            } else if (svt == 2) {
                uint8_t bus = sid >> 8, bus_min = irte_sid >> 8, bus_max = irte_sid & 0xFF;
                if (bus < bus_min || bus > bus_max) {
                    warn_report_once("%s: invalid SVT_BUS (index=%u, bus=%u, min=%u, max=%u)",
                                     "vtd_irte_get", index, bus, bus_min, bus_max);
                    bad = true;
                }
            } else if (svt == 3) {
                warn_report_once("%s: detected invalid IRTE SVT (index=%u, type=%d)", "vtd_irte_get",
                                 index, (int)svt);
                bad = true;
            }
            if (bad) {
                if (do_fault && !fpd) {
                    vtd_report_ir_fault(s, sid, VTD_FR_IR_SID_ERR, index);
                }
                return -EINVAL;
            }
        }
        X86IOMMUInterrupt irq = {};
        irq.trigger_mode = (lo >> 4) & 1;
        irq.vector = (lo >> 16) & 0xFF;
        irq.delivery_mode = (lo >> 5) & 7;
        irq.dest = s->intr_eime ? (uint32_t)(lo >> 32) : (uint32_t)((lo >> 40) & 0xFF);
        irq.dest_mode = (lo >> 2) & 1;
        irq.redir_hint = (lo >> 3) & 1;
        trace_vtd_ir_remap(index, irq.trigger_mode, irq.vector, irq.delivery_mode, irq.dest, irq.dest_mode);
        if (shv) {
            trace_vtd_ir_remap_type("MSI");
            if (origin->data >> 16) {
                warn_report_once("%s: invalid IR MSI (sid=%u, address=0x%llx, data=0x%x)",
                                 "vtd_interrupt_remap_msi", sid, (unsigned long long)origin->address,
                                 origin->data);
                if (do_fault) {
                    vtd_report_ir_fault(s, sid, VTD_FR_IR_REQ_RSVD, 0);
                }
                return -EINVAL;
            }
        } else {
            trace_vtd_ir_remap_type("IOAPIC");
            uint8_t vector = origin->data & 0xFF, trigger = (origin->data >> 15) & 1;
            if (vector != irq.vector) {
                trace_vtd_warn_ir_vector(sid, index, vector, irq.vector);
            }
            if (trigger != irq.trigger_mode) {
                trace_vtd_warn_ir_trigger(sid, index, trigger, irq.trigger_mode);
            }
        }
        irq.msi_addr_last_bits = addr & 3;
        x86_iommu_irq_to_msi_message(&irq, translated);
    }
out:
    trace_vtd_ir_remap_msi(origin->address, origin->data, translated->address, translated->data);
    return 0;
}

static int vtd_int_remap(X86IOMMUDevice *iommu, MsiMessage *src, MsiMessage *dst, uint16_t sid)
{
    return vtd_interrupt_remap_msi(INTEL_IOMMU_DEVICE(iommu), src, dst, sid, false);
}

static MemAccessResult vtd_mem_ir_read(void *opaque, hwaddr addr, uint64_t *data, unsigned size,
                                       MemAccessAttrs attrs)
{
    return MEMTX_OK;
}

static MemAccessResult vtd_mem_ir_write(void *opaque, hwaddr addr, uint64_t value, unsigned size,
                                        MemAccessAttrs attrs)
{
    IntelIOMMUState *s = (IntelIOMMUState *)opaque;
    MsiMessage from = {VTD_INTERRUPT_ADDR_FIRST + addr, (uint32_t)value};
    MsiMessage to = {};
    uint16_t sid = (attrs.bits & MEMATTR_UNSPECIFIED) ? 0xFFFF : mem_attrs_requester_id(attrs.bits);
    if (vtd_interrupt_remap_msi(s, &from, &to, sid, true)) {
        return MEMTX_ERROR;
    }
    apic_send_msi(&to);
    return MEMTX_OK;
}

static const MemoryRegionAccessOps vtd_mem_ir_ops = {
    .read_with_attrs = vtd_mem_ir_read,
    .write_with_attrs = vtd_mem_ir_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
    .impl = {4, 4, false},
};

static void vtd_report_sid_ir_illegal_access(IntelIOMMUState *s, uint16_t sid, uint32_t pasid,
                                             hwaddr addr, bool is_write)
{
    VTDContextEntry ce;
    bool fpd = false;
    if (!vtd_dev_to_context_entry(s, sid >> 8, sid & 0xFF, &ce)) {
        fpd = (ce.val[0] & 2) != 0;
        if (!fpd && s->root_scalable) {
            vtd_ce_get_pasid_fpd(s, &ce, &fpd, pasid);
        }
    }
    vtd_report_fault(s, VTD_FR_SM_INTERRUPT_ADDR, fpd, sid, addr, is_write, pasid != 0, pasid);
}

static MemAccessResult vtd_mem_ir_fault_read(void *opaque, hwaddr addr, uint64_t *data, unsigned size,
                                             MemAccessAttrs attrs)
{
    VTDAddressSpace *as = (VTDAddressSpace *)opaque;
    vtd_report_sid_ir_illegal_access(as->iommu_state, vtd_as_sid(as), as->pasid,
                                     VTD_INTERRUPT_ADDR_FIRST + addr, false);
    return MEMTX_ERROR;
}

static MemAccessResult vtd_mem_ir_fault_write(void *opaque, hwaddr addr, uint64_t value, unsigned size,
                                              MemAccessAttrs attrs)
{
    VTDAddressSpace *as = (VTDAddressSpace *)opaque;
    vtd_report_sid_ir_illegal_access(as->iommu_state, vtd_as_sid(as), as->pasid,
                                     VTD_INTERRUPT_ADDR_FIRST + addr, true);
    return MEMTX_ERROR;
}

const MemoryRegionAccessOps vtd_mem_ir_fault_ops = {
    .read_with_attrs = vtd_mem_ir_fault_read,
    .write_with_attrs = vtd_mem_ir_fault_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 8, false, nullptr},
    .impl = {1, 8, false},
};

// ---------------------------------------------------------------------------
// Cache invalidation

static void vtd_context_global_invalidate(IntelIOMMUState *s)
{
    trace_vtd_inv_desc_cc_global();
    vtd_lock(s);
    s->context_cache_gen++;
    if (s->context_cache_gen == UINT32_MAX) {
        vtd_context_cache_reset_locked(s);
    }
    vtd_unlock(s);
    vtd_address_space_unmap_all(s);
    vtd_switch_address_space_all(s);
    vtd_address_space_sync_all(s);
}

static void vtd_context_device_invalidate(IntelIOMMUState *s, uint16_t source_id, uint16_t func_mask)
{
    static const uint16_t masks[4] = {0xFFFF, (uint16_t)~4u, (uint16_t)~6u, (uint16_t)~7u};
    trace_vtd_inv_desc_cc_devices(source_id, func_mask);
    uint16_t mask = masks[func_mask & 3];
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, s->vtd_address_spaces);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        VTDAddressSpace *as = (VTDAddressSpace *)value;
        if (pci_bus_num(as->bus) == (source_id >> 8) && ((as->devfn ^ (source_id & 0xFF)) & mask) == 0) {
            trace_vtd_inv_desc_cc_device(pci_bus_num(as->bus), as->devfn >> 3, as->devfn & 7);
            vtd_lock(s);
            as->context_cache_gen = 0;
            vtd_unlock(s);
            vtd_switch_address_space(as);
            vtd_address_space_sync(as);
        }
    }
}

static void vtd_iotlb_global_invalidate(IntelIOMMUState *s)
{
    trace_vtd_inv_desc_iotlb_global();
    vtd_lock(s);
    g_hash_table_remove_all(s->iotlb);
    vtd_unlock(s);
    vtd_address_space_sync_all(s);
}

typedef struct VTDIOTLBPageInvInfo {
    uint16_t domain_id;
    uint32_t pasid;
    uint64_t addr;
    uint64_t mask;
} VTDIOTLBPageInvInfo;

static gboolean vtd_hash_remove_by_domain(gpointer key, gpointer value, gpointer user_data)
{
    return ((VTDIOTLBEntry *)value)->domain_id == *(uint16_t *)user_data;
}

static gboolean vtd_hash_remove_by_page(gpointer key, gpointer value, gpointer user_data)
{
    VTDIOTLBEntry *e = (VTDIOTLBEntry *)value;
    VTDIOTLBPageInvInfo *info = (VTDIOTLBPageInvInfo *)user_data;
    uint64_t gfn = (info->addr >> 12) & info->mask;
    uint64_t gfn_tlb = (info->addr & e->mask) >> 12;
    return e->domain_id == info->domain_id &&
           (e->pgtt == VTD_PGTT_FST || (e->gfn & info->mask) == gfn || e->gfn == gfn_tlb);
}

static gboolean vtd_hash_remove_by_page_piotlb(gpointer key, gpointer value, gpointer user_data)
{
    VTDIOTLBEntry *e = (VTDIOTLBEntry *)value;
    VTDIOTLBPageInvInfo *info = (VTDIOTLBPageInvInfo *)user_data;
    uint64_t gfn = (info->addr >> 12) & info->mask;
    uint64_t gfn_tlb = (info->addr & e->mask) >> 12;
    return e->pgtt == VTD_PGTT_FST && e->domain_id == info->domain_id && e->pasid == info->pasid &&
           ((e->gfn & info->mask) == gfn || e->gfn == gfn_tlb);
}

static gboolean vtd_hash_remove_by_pasid(gpointer key, gpointer value, gpointer user_data)
{
    VTDIOTLBEntry *e = (VTDIOTLBEntry *)value;
    VTDIOTLBPageInvInfo *info = (VTDIOTLBPageInvInfo *)user_data;
    return e->domain_id == info->domain_id && e->pasid == info->pasid;
}

// Whether an address space's current context belongs to domain did.
static bool vtd_as_in_domain(IntelIOMMUState *s, VTDAddressSpace *as, uint16_t did)
{
    VTDContextEntry ce;
    uint16_t as_did;
    return !vtd_dev_to_context_entry(s, (uint8_t)pci_bus_num(as->bus), as->devfn, &ce) &&
           !vtd_get_domain_id(s, &ce, as->pasid, &as_did) && as_did == did;
}

static void vtd_iotlb_domain_invalidate(IntelIOMMUState *s, uint16_t domain_id)
{
    trace_vtd_inv_desc_iotlb_domain(domain_id);
    vtd_lock(s);
    g_hash_table_foreach_remove(s->iotlb, vtd_hash_remove_by_domain, &domain_id);
    vtd_unlock(s);
    for (VTDAddressSpace *as = s->notifiers_list; as; as = as->next_notifier) {
        if (vtd_as_in_domain(s, as, domain_id)) {
            vtd_address_space_sync(as);
        }
    }
}

static void vtd_iotlb_page_invalidate_notify(IntelIOMMUState *s, uint16_t domain_id, hwaddr addr,
                                             uint8_t am, uint32_t pasid)
{
    for (VTDAddressSpace *as = s->notifiers_list; as; as = as->next_notifier) {
        if (as->pasid != pasid || !vtd_as_in_domain(s, as, domain_id)) {
            continue;
        }
        if (as->notifier_flags & IOMMU_NOTIFIER_MAP) {
            VTDContextEntry ce;
            if (!(s->fsts && s->root_scalable) &&
                !vtd_dev_to_context_entry(s, (uint8_t)pci_bus_num(as->bus), as->devfn, &ce)) {
                vtd_sync_shadow_page_table_range(as, &ce, addr, 4096ull << am);
            }
            continue;
        }
        IommuEvent event = {};
        event.type = IOMMU_NOTIFIER_UNMAP;
        event.entry.target_as = &address_space_memory;
        event.entry.iova = addr;
        event.entry.addr_mask = (4096ull << am) - 1;
        event.entry.perm = IOMMU_NONE;
        memory_region_notify_iommu(&as->iommu, 0, event);
    }
}

static uint64_t vtd_am_mask(uint8_t am)
{
    return (uint64_t)(int64_t)(int32_t)(0xFFFFFFFFu << am);
}

static void vtd_iotlb_page_invalidate(IntelIOMMUState *s, uint16_t domain_id, hwaddr addr, uint8_t am)
{
    trace_vtd_inv_desc_iotlb_pages(domain_id, addr, am);
    VTDIOTLBPageInvInfo info = {domain_id, 0, addr, vtd_am_mask(am)};
    vtd_lock(s);
    g_hash_table_foreach_remove(s->iotlb, vtd_hash_remove_by_page, &info);
    vtd_unlock(s);
    vtd_iotlb_page_invalidate_notify(s, domain_id, addr, am, 0);
}

static void vtd_handle_ccmd_write(IntelIOMMUState *s)
{
    uint64_t val = vtd_get_quad(s, DMAR_CCMD_REG);
    if (!(val & (1ull << 63))) {
        return;
    }
    if (s->qi_enabled) {
        warn_report_once("Queued Invalidation enabled, should not use register-based invalidation");
        return;
    }
    uint64_t caig;
    switch ((val >> 61) & 3) {
    case 1:
    case 2:
        vtd_context_global_invalidate(s);
        caig = 1;
        break;
    case 3:
        vtd_context_device_invalidate(s, (uint16_t)(val >> 16), (uint16_t)((val >> 32) & 3));
        caig = 3;
        break;
    default:
        warn_report_once("%s: invalid context: 0x%llx", "vtd_context_cache_invalidate",
                         (unsigned long long)val);
        caig = 0;
        break;
    }
    vtd_set_clear_mask_quad(s, DMAR_CCMD_REG, (1ull << 63) | (3ull << 59), caig << 59);
}

static void vtd_handle_iotlb_write(IntelIOMMUState *s)
{
    uint64_t val = vtd_get_quad(s, DMAR_IOTLB_REG);
    if (!(val & (1ull << 63))) {
        return;
    }
    if (s->qi_enabled) {
        warn_report_once("Queued Invalidation enabled, should not use register-based invalidation");
        return;
    }
    uint16_t did = (uint16_t)(val >> 32);
    uint64_t iaig;
    switch ((val >> 60) & 3) {
    case 1:
        vtd_iotlb_global_invalidate(s);
        iaig = 1;
        break;
    case 2:
        vtd_iotlb_domain_invalidate(s, did);
        iaig = 2;
        break;
    case 3: {
        uint64_t iva = vtd_get_quad(s, DMAR_IVA_REG);
        uint8_t am = iva & 0x3F;
        if (am > VTD_MAMV) {
            warn_report_once("%s: address mask overflow: 0x%llx", "vtd_iotlb_flush", (unsigned long long)iva);
            iaig = 0;
        } else {
            vtd_iotlb_page_invalidate(s, did, iva & ~0xFFFull, am);
            iaig = 3;
        }
        break;
    }
    default:
        warn_report_once("%s: invalid granularity: 0x%llx", "vtd_iotlb_flush", (unsigned long long)val);
        iaig = 0;
        break;
    }
    vtd_set_clear_mask_quad(s, DMAR_IOTLB_REG, (1ull << 63) | (3ull << 57), iaig << 57);
}

// ---------------------------------------------------------------------------
// Queued invalidation

typedef struct VTDInvDesc {
    uint64_t val[4];
} VTDInvDesc;

typedef struct VTDDescType {
    const char *trace_name;
    const char *msg_name;
    const char *func;
    uint64_t rsvd_lo;
    uint64_t rsvd_hi;
    bool only_256;
} VTDDescType;

static const VTDDescType vtd_desc_types[10] = {
    {nullptr, nullptr, nullptr, 0, 0, false},
    {"context-cache", "cc inv", "vtd_process_context_cache_desc", 0xFFFC00000000F1C0ull, UINT64_MAX, false},
    {"iotlb", "iotlb inv", "vtd_process_iotlb_desc", 0xFFFFFFFF0000F100ull, 0xF80ull, false},
    {"device", "dev-iotlb inv", "vtd_process_device_iotlb_desc", 0xFFFF0000FFE0F1F0ull, 0xFFEull, false},
    {"iec", "iec inv", "vtd_process_inv_iec_desc", 0xFFFF000007FFF1E0ull, UINT64_MAX, false},
    {"wait", "wait", "vtd_process_wait_desc", 0xFFFFF180ull, 0x3ull, false},
    {"p-iotlb", "piotlb inv", "vtd_process_piotlb_desc", 0xFFF000000000F1C0ull, 0xF80ull, true},
    {"pasid-cache", "pasid cache inv", "vtd_process_pasid_desc", 0xFFF000000000F1C0ull, UINT64_MAX, true},
    {"device-piotlb", "device piotlb inv", "vtd_process_device_piotlb_desc", 0xFFF000000000F000ull,
     0x7FEull, true},
    {"page group response", nullptr, "vtd_process_page_group_response_desc", 0xFFF00000000001E0ull,
     0xFFFFFFFFFFFFF003ull, false},
};

static bool vtd_inv_desc_reserved_check(IntelIOMMUState *s, const VTDInvDesc *d, uint64_t rsvd_lo,
                                        uint64_t rsvd_hi, bool only_256, const char *func,
                                        const char *type)
{
    if (s->iq_dw) {
        if ((d->val[0] & rsvd_lo) || (d->val[1] & rsvd_hi) || d->val[2] || d->val[3]) {
            error_report("%s: invalid %s desc val[3]: 0x%llx val[2]: 0x%llx val[1]=0x%llx "
                         "val[0]=0x%llx (reserved nonzero)",
                         func, type, (unsigned long long)d->val[3], (unsigned long long)d->val[2],
                         (unsigned long long)d->val[1], (unsigned long long)d->val[0]);
            return false;
        }
        return true;
    }
    if (only_256) {
        error_report("%s: 256-bit %s desc in 128-bit invalidation queue", func, type);
        return false;
    }
    if ((d->val[0] & rsvd_lo) || (d->val[1] & rsvd_hi)) {
        error_report("%s: invalid %s desc: hi=%llx, lo=%llx (reserved nonzero)", func, type,
                     (unsigned long long)d->val[1], (unsigned long long)d->val[0]);
        return false;
    }
    return true;
}

static void vtd_invalidate_device_tlb(VTDAddressSpace *as, bool size, hwaddr addr)
{
    uint64_t sz = 4096;
    if (size) {
        int n = __builtin_ctzll(~(addr >> 12));
        sz = n + 13 >= 64 ? 0 : 1ull << (n + 13);
        addr = sz ? addr & ~(sz - 1) : 0;
    }
    IommuEvent event = {};
    event.type = IOMMU_NOTIFIER_DEVIOTLB_UNMAP;
    event.entry.target_as = &as->as;
    event.entry.iova = addr;
    event.entry.addr_mask = sz - 1;
    event.entry.perm = IOMMU_NONE;
    memory_region_notify_iommu(&as->iommu, 0, event);
}

static bool vtd_process_wait_desc(IntelIOMMUState *s, const VTDInvDesc *d)
{
    const VTDDescType *t = &vtd_desc_types[5];
    uint64_t rsvd_lo = (s->ecap & VTD_ECAP_PDS) ? 0xFFFFF100ull : t->rsvd_lo;
    if (!vtd_inv_desc_reserved_check(s, d, rsvd_lo, t->rsvd_hi, false, t->func, t->msg_name)) {
        return false;
    }
    uint64_t lo = d->val[0];
    bool ok = true;
    if (!(lo & (7u << 4))) {
        warn_report_once("%s: invalid wait desc: hi=%llx, lo=%llx (unknown type)", "vtd_process_wait_desc",
                         (unsigned long long)d->val[1], (unsigned long long)lo);
        return false;
    }
    if (lo & (1u << 5)) {
        uint32_t data = GUINT32_TO_LE((uint32_t)(lo >> 32));
        hwaddr status = d->val[1] & ~3ull;
        trace_vtd_inv_desc_wait_sw(status, (uint32_t)(lo >> 32));
        if (address_space_write(&address_space_memory, status, MEMTXATTRS_UNSPECIFIED, &data, 4) != MEMTX_OK) {
            trace_vtd_inv_desc_wait_write_fail(d->val[1], lo);
            ok = false;
        }
    }
    if (lo & (1u << 4)) {
        if (vtd_get_long(s, DMAR_ICS_REG) & VTD_ICS_IWC) {
            trace_vtd_inv_desc_wait_irq("One pending, skip current");
        } else {
            vtd_set_clear_mask_long(s, DMAR_ICS_REG, 0, VTD_ICS_IWC);
            vtd_set_clear_mask_long(s, DMAR_IECTL_REG, 0, VTD_IECTL_IP);
            if (vtd_get_long(s, DMAR_IECTL_REG) & VTD_IECTL_IM) {
                trace_vtd_inv_desc_wait_irq("IM in IECTL_REG is set, new event not generated");
            } else {
                trace_vtd_inv_desc_wait_irq("Generating complete event");
                vtd_generate_interrupt(s, DMAR_IEADDR_REG, DMAR_IEDATA_REG);
                vtd_set_clear_mask_long(s, DMAR_IECTL_REG, VTD_IECTL_IP, 0);
            }
        }
    }
    return ok;
}

static bool vtd_process_inv_desc(IntelIOMMUState *s)
{
    size_t dsize = s->iq_dw ? 32 : 16;
    VTDInvDesc d = {};
    if (!vtd_read_guest(s->iq + (uint64_t)s->iq_head * dsize, d.val, dsize)) {
        warn_report_once("Read INV DESC failed.");
        s->iq_last_desc_type = 0;
        return false;
    }
    for (int i = 0; i < 4; i++) {
        d.val[i] = GUINT64_FROM_LE(d.val[i]);
    }
    uint8_t type = (uint8_t)((((d.val[0] >> 9) & 7) << 4) | (d.val[0] & 0xF));
    s->iq_last_desc_type = type;
    if (type >= 1 && type <= 9) {
        trace_vtd_inv_desc(vtd_desc_types[type].trace_name, d.val[1], d.val[0]);
    }
    uint64_t lo = d.val[0], hi = d.val[1];
    if (type >= 1 && type <= 8 && type != 5) {
        const VTDDescType *t = &vtd_desc_types[type];
        if (!vtd_inv_desc_reserved_check(s, &d, t->rsvd_lo, t->rsvd_hi, t->only_256, t->func, t->msg_name)) {
            return false;
        }
    }
    switch (type) {
    case 1:
        switch ((lo >> 4) & 3) {
        case 1:
            vtd_context_global_invalidate(s);
            return true;
        case 2:
            trace_vtd_inv_desc_cc_domain((uint16_t)(lo >> 16));
            vtd_context_global_invalidate(s);
            return true;
        case 3:
            vtd_context_device_invalidate(s, (uint16_t)(lo >> 32), (uint16_t)((lo >> 48) & 3));
            return true;
        default:
            warn_report_once("%s: invalid cc inv desc: hi=%llx, lo=%llx (invalid type)",
                             "vtd_process_context_cache_desc", (unsigned long long)hi, (unsigned long long)lo);
            return false;
        }
    case 2:
        switch ((lo >> 4) & 3) {
        case 1:
            vtd_iotlb_global_invalidate(s);
            return true;
        case 2:
            vtd_iotlb_domain_invalidate(s, (uint16_t)(lo >> 16));
            return true;
        case 3: {
            uint8_t am = hi & 0x3F;
            if (am > VTD_MAMV) {
                warn_report_once("%s: invalid iotlb inv desc: hi=0x%llx, lo=0x%llx (am=%u > VTD_MAMV=%u)",
                                 "vtd_process_iotlb_desc", (unsigned long long)hi, (unsigned long long)lo,
                                 am, VTD_MAMV);
                return false;
            }
            vtd_iotlb_page_invalidate(s, (uint16_t)(lo >> 16), hi & ~0xFFFull, am);
            return true;
        }
        default:
            warn_report_once("%s: invalid iotlb inv desc: hi=0x%llx, lo=0x%llx (type mismatch: 0x%llx)",
                             "vtd_process_iotlb_desc", (unsigned long long)hi, (unsigned long long)lo,
                             (unsigned long long)(lo & 0x30));
            return false;
        }
    case 3: {
        VTDAddressSpace *as = vtd_get_as_by_sid(s, (uint16_t)(lo >> 32));
        if (as) {
            vtd_invalidate_device_tlb(as, hi & 1, hi & ~0xFFFull);
        }
        return true;
    }
    case 4:
        trace_vtd_inv_desc_iec((lo >> 4) & 1, (uint32_t)((lo >> 32) & 0xFFFF), (uint32_t)((lo >> 27) & 0x1F));
        x86_iommu_iec_notify_all(&s->x86_iommu, !((lo >> 4) & 1), (uint32_t)((lo >> 32) & 0xFFFF),
                                 (uint32_t)((lo >> 27) & 0x1F));
        return true;
    case 5:
        return vtd_process_wait_desc(s, &d);
    case 6: {
        uint16_t did = (uint16_t)(lo >> 16);
        uint32_t pasid = (uint32_t)((lo >> 32) & 0xFFFFF);
        switch ((lo >> 4) & 3) {
        case 2: {
            VTDIOTLBPageInvInfo info = {did, pasid, 0, 0};
            vtd_lock(s);
            g_hash_table_foreach_remove(s->iotlb, vtd_hash_remove_by_pasid, &info);
            vtd_unlock(s);
            for (VTDAddressSpace *as = s->notifiers_list; as; as = as->next_notifier) {
                if (as->pasid == pasid && vtd_as_in_domain(s, as, did)) {
                    vtd_address_space_sync(as);
                }
            }
            return true;
        }
        case 3: {
            uint8_t am = hi & 0x3F;
            if (am > VTD_MAMV) {
                warn_report_once("%s: invalid piotlb inv desc: hi=0x%llx, lo=0x%llx (am=%u > VTD_MAMV=%llu)",
                                 "vtd_process_piotlb_desc", (unsigned long long)hi, (unsigned long long)lo,
                                 am, (unsigned long long)VTD_MAMV);
                return false;
            }
            VTDIOTLBPageInvInfo info = {did, pasid, hi & ~0xFFFull, vtd_am_mask(am)};
            vtd_lock(s);
            g_hash_table_foreach_remove(s->iotlb, vtd_hash_remove_by_page_piotlb, &info);
            vtd_unlock(s);
            vtd_iotlb_page_invalidate_notify(s, did, hi & ~0xFFFull, am, pasid);
            return true;
        }
        default:
            warn_report_once("%s: invalid piotlb inv desc: hi=0x%llx, lo=0x%llx (type mismatch: 0x%llx)",
                             "vtd_process_piotlb_desc", (unsigned long long)hi, (unsigned long long)lo,
                             (unsigned long long)(lo & 0x30));
            return false;
        }
    }
    case 7:
        switch ((lo >> 4) & 3) {
        case 0:
            trace_vtd_inv_desc_pasid_cache_dsi((uint16_t)(lo >> 16));
            break;
        case 1:
            trace_vtd_inv_desc_pasid_cache_psi((uint16_t)(lo >> 16), (uint32_t)((lo >> 32) & 0xFFFFF));
            break;
        case 3:
            trace_vtd_inv_desc_pasid_cache_gsi();
            break;
        default:
            warn_report_once("invalid granularity field in PASID-cache invalidate descriptor, "
                             "hi: 0x%llx lo: 0x%llx", 0ull, (unsigned long long)lo);
            return false;
        }
        // The PASID entries are read on every context lookup; address
        // spaces follow a changed entry when re-evaluated.
        if (s->root_scalable && s->dmar_enabled) {
            vtd_switch_address_space_all(s);
        }
        return true;
    case 8: {
        uint16_t sid = (uint16_t)(lo >> 16);
        uint32_t pasid = (uint32_t)((lo >> 32) & 0xFFFFF);
        bool size = (hi >> 11) & 1;
        if (hi & 1) {
            for (VTDAddressSpace *as = s->notifiers_list; as; as = as->next_notifier) {
                if (as->pasid && vtd_as_sid(as) == sid) {
                    vtd_invalidate_device_tlb(as, size, hi & ~0xFFFull);
                }
            }
        } else {
            VTDAddressSpace *as = vtd_get_as_by_sid_and_pasid(s, sid, pasid);
            if (as) {
                vtd_invalidate_device_tlb(as, size, hi & ~0xFFFull);
            }
        }
        return true;
    }
    case 9:
        if ((lo & vtd_desc_types[9].rsvd_lo) || (hi & vtd_desc_types[9].rsvd_hi)) {
            error_report("%s: invalid page group response desc: hi=%llx, lo=%llx (reserved nonzero)",
                         "vtd_process_page_group_response_desc", (unsigned long long)hi,
                         (unsigned long long)lo);
            return false;
        }
        if (!(lo & (1u << 4))) {
            warn_report_once("Page group response without PASID isnot supported yet");
            return false;
        }
        // No device of this system issues page requests, so nobody waits
        // for the response.
        return true;
    default:
        warn_report_once("%s: invalid inv desc: hi=%llx, lo=%llx (unknown type)", "vtd_process_inv_desc",
                         (unsigned long long)hi, (unsigned long long)lo);
        return false;
    }
}

static void vtd_handle_inv_queue_error(IntelIOMMUState *s)
{
    uint32_t fsts = vtd_get_long(s, DMAR_FSTS_REG);
    vtd_set_clear_mask_long(s, DMAR_FSTS_REG, 0, VTD_FSTS_IQE);
    vtd_generate_fault_event(s, fsts);
}

static void vtd_fetch_inv_desc(IntelIOMMUState *s)
{
    if (s->in_queue) {
        return;  // a status write reached the registers; the running walk goes on
    }
    trace_vtd_inv_qi_fetch();
    if (s->iq_tail >= s->iq_size) {
        warn_report_once("%s: detected invalid QI tail (tail=0x%x, size=0x%x)", "vtd_fetch_inv_desc",
                         s->iq_tail, s->iq_size);
        vtd_handle_inv_queue_error(s);
        return;
    }
    if (s->iq_head >= s->iq_size) {
        s->iq_head = 0;
    }
    s->in_queue = true;
    while (s->iq_head != s->iq_tail) {
        trace_vtd_inv_qi_head(s->iq_head);
        if (!vtd_process_inv_desc(s)) {
            vtd_handle_inv_queue_error(s);
            break;
        }
        s->iq_head++;
        if (s->iq_head == s->iq_size) {
            s->iq_head = 0;
        }
        vtd_set_quad_raw(s, DMAR_IQH_REG, ((uint64_t)s->iq_head << (4 + s->iq_dw)) & 0x7FFF0ull);
        if (!s->qi_enabled || s->iq_tail >= s->iq_size) {
            break;
        }
    }
    s->in_queue = false;
}

static void vtd_handle_iqt_write(IntelIOMMUState *s)
{
    uint64_t val = vtd_get_quad(s, DMAR_IQT_REG);
    if (s->iq_dw && (val & (1u << 4))) {
        warn_report_once("%s: RSV bit is set: val=0x%llx", "vtd_handle_iqt_write", (unsigned long long)val);
        vtd_handle_inv_queue_error(s);
        return;
    }
    s->iq_tail = (uint16_t)(s->iq_dw ? (val >> 5) & 0x3FFF : (val >> 4) & 0x7FFF);
    trace_vtd_inv_qi_tail(s->iq_tail);
    if (s->qi_enabled && !(vtd_get_long(s, DMAR_FSTS_REG) & VTD_FSTS_IQE)) {
        vtd_fetch_inv_desc(s);
    }
}

// ---------------------------------------------------------------------------
// Global command and registers

static void vtd_handle_gcmd_write(IntelIOMMUState *s)
{
    uint32_t status = vtd_get_long(s, DMAR_GSTS_REG);
    uint32_t val = vtd_get_long(s, DMAR_GCMD_REG);
    uint32_t changed = status ^ val;
    trace_vtd_reg_write_gcmd(status, val);

    if ((changed & VTD_GCMD_TE) && s->x86_iommu.dma_translation &&
        (bool)(val & VTD_GCMD_TE) != s->dmar_enabled) {
        bool en = (val & VTD_GCMD_TE) != 0;
        trace_vtd_dmar_enable(en);
        if (en) {
            s->dmar_enabled = true;
            vtd_set_clear_mask_long(s, DMAR_GSTS_REG, 0, VTD_GSTS_TES);
        } else {
            s->dmar_enabled = false;
            s->next_frcd_reg = 0;
            vtd_set_clear_mask_long(s, DMAR_GSTS_REG, VTD_GSTS_TES, 0);
        }
        vtd_refresh_all(s);
    }
    if (val & VTD_GCMD_SRTP) {
        uint64_t rtaddr = vtd_get_quad(s, DMAR_RTADDR_REG);
        s->root = rtaddr & vtd_aw_mask(s) & ~0xFFFull;
        if (s->scalable_mode) {
            s->root_scalable = (rtaddr >> 10) & 1;
        }
        trace_vtd_reg_dmar_root(s->root, s->root_scalable);
        vtd_set_clear_mask_long(s, DMAR_GSTS_REG, 0, VTD_GSTS_RTPS);
        vtd_refresh_all(s);
    }
    if (changed & VTD_GCMD_QIE) {
        bool en = (val & VTD_GCMD_QIE) != 0;
        trace_vtd_inv_qi_enable(en);
        if (en) {
            uint64_t iqa = vtd_get_quad(s, DMAR_IQA_REG);
            s->qi_enabled = true;
            s->iq = iqa & vtd_aw_mask(s) & ~0xFFFull;
            s->iq_size = (uint16_t)(1u << ((iqa & 7) + 8 - s->iq_dw));
            trace_vtd_inv_qi_setup(s->iq, s->iq_size);
            vtd_set_clear_mask_long(s, DMAR_GSTS_REG, 0, VTD_GSTS_QIES);
            if (s->iq_tail != 0) {
                trace_vtd_warn_invalid_qi_tail(s->iq_tail);
                if (!(vtd_get_long(s, DMAR_FSTS_REG) & VTD_FSTS_IQE)) {
                    vtd_fetch_inv_desc(s);
                }
            }
        } else if (s->qi_enabled && s->iq_head == s->iq_tail && s->iq_last_desc_type == 5) {
            s->qi_enabled = false;
            vtd_set_clear_mask_long(s, DMAR_GSTS_REG, VTD_GSTS_QIES, 0);
            vtd_set_quad_raw(s, DMAR_IQH_REG, 0);
            s->iq_head = 0;
        } else {
            warn_report_once("%s: detected improper state when disable QI (head=0x%x, tail=0x%x, "
                             "last_type=%d)",
                             "vtd_handle_gcmd_qie", s->iq_head, s->iq_tail, s->iq_last_desc_type);
        }
    }
    if (val & VTD_GCMD_SIRTP) {
        uint64_t irta = vtd_get_quad(s, DMAR_IRTA_REG);
        s->intr_size = 1u << ((irta & 0xF) + 1);
        s->intr_root = irta & vtd_aw_mask(s) & ~0xFFFull;
        s->intr_eime = (irta >> 11) & 1;
        x86_iommu_iec_notify_all(&s->x86_iommu, true, 0, 0);
        trace_vtd_reg_ir_root(s->intr_root, s->intr_size);
        vtd_set_clear_mask_long(s, DMAR_GSTS_REG, 0, VTD_GSTS_IRTPS);
    }
    if ((changed & VTD_GCMD_IRE) && x86_iommu_ir_supported(&s->x86_iommu)) {
        bool en = (val & VTD_GCMD_IRE) != 0;
        trace_vtd_ir_enable(en);
        s->intr_enabled = en;
        vtd_set_clear_mask_long(s, DMAR_GSTS_REG, en ? 0 : VTD_GSTS_IRES, en ? VTD_GSTS_IRES : 0);
    }
}

static uint64_t vtd_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    IntelIOMMUState *s = (IntelIOMMUState *)opaque;
    trace_vtd_reg_read(addr, size);
    if (addr + size > VTD_MMIO_SIZE) {
        warn_report_once("%s: MMIO over range: addr=0x%llx size=0x%x", "vtd_mem_read",
                         (unsigned long long)addr, size);
        return UINT64_MAX;
    }
    if (addr == DMAR_IQA_REG) {
        uint64_t v = s->iq | (vtd_get_quad(s, DMAR_IQA_REG) & ((1ull << 11) | 7));
        return size == 4 ? (uint32_t)v : v;
    }
    if (addr == DMAR_IQA_REG + 4) {
        return (uint32_t)(s->iq >> 32);
    }
    if (size == 8) {
        return vtd_get_quad(s, addr) & ~ld64(&s->womask[addr]);
    }
    return vtd_get_long(s, addr) & ~ld32(&s->womask[addr]);
}

static void vtd_mem_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    IntelIOMMUState *s = (IntelIOMMUState *)opaque;
    trace_vtd_reg_write(addr, size, val);
    if (addr + size > VTD_MMIO_SIZE) {
        warn_report_once("%s: MMIO over range: addr=0x%llx size=0x%x", "vtd_mem_write",
                         (unsigned long long)addr, size);
        return;
    }
    switch (addr) {
    // 32-bit registers and upper halves: always written as 32 bits.
    case DMAR_FECTL_REG:
    case DMAR_IECTL_REG:
    case DMAR_IEADDR_REG:
    case DMAR_PECTL_REG:
        if (size == 8) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: invalid %u-byte access to 32-bit reg addr=0x%llx\n",
                          "vtd_mem_write", size, (unsigned long long)addr);
        }
        /* fall through */
    case DMAR_GCMD_REG:
    case DMAR_FSTS_REG:
    case DMAR_FEDATA_REG:
    case DMAR_FEUADDR_REG:
    case DMAR_PMEN_REG:
    case DMAR_ICS_REG:
    case DMAR_IEDATA_REG:
    case DMAR_IEUADDR_REG:
    case DMAR_PRS_REG:
    case DMAR_PEUADDR_REG:
    case DMAR_RTADDR_REG + 4:
    case DMAR_CCMD_REG + 4:
    case DMAR_IQT_REG + 4:
    case DMAR_IQA_REG + 4:
    case DMAR_IRTA_REG + 4:
    case DMAR_IVA_REG + 4:
    case DMAR_IOTLB_REG + 4:
    case DMAR_FRCD_REG_0_0 + 4:
    case DMAR_FRCD_REG_0_2 + 4:
        vtd_set_long(s, addr, (uint32_t)val);
        break;
    default:
        if (size == 8) {
            vtd_set_quad(s, addr, val);
        } else {
            vtd_set_long(s, addr, (uint32_t)val);
        }
        break;
    }

    switch (addr) {
    case DMAR_GCMD_REG:
        vtd_handle_gcmd_write(s);
        break;
    case DMAR_CCMD_REG:
        if (size == 8) {
            vtd_handle_ccmd_write(s);
        }
        break;
    case DMAR_CCMD_REG + 4:
        vtd_handle_ccmd_write(s);
        break;
    case DMAR_FSTS_REG:
        if ((vtd_get_long(s, DMAR_FECTL_REG) & VTD_FECTL_IP) &&
            !(vtd_get_long(s, DMAR_FSTS_REG) & (VTD_FSTS_PFO | VTD_FSTS_PPF | VTD_FSTS_IQE))) {
            vtd_set_clear_mask_long(s, DMAR_FECTL_REG, VTD_FECTL_IP, 0);
            trace_vtd_fsts_clear_ip();
        }
        break;
    case DMAR_FECTL_REG: {
        uint32_t fectl = vtd_get_long(s, DMAR_FECTL_REG);
        trace_vtd_reg_write_fectl(fectl);
        if ((fectl & VTD_FECTL_IP) && !(fectl & VTD_FECTL_IM)) {
            vtd_generate_interrupt(s, DMAR_FEADDR_REG, DMAR_FEDATA_REG);
            vtd_set_clear_mask_long(s, DMAR_FECTL_REG, VTD_FECTL_IP, 0);
        }
        break;
    }
    case DMAR_IQT_REG:
        vtd_handle_iqt_write(s);
        break;
    case DMAR_IQA_REG:
        s->iq_dw = (s->ecap & VTD_ECAP_SMTS) && (vtd_get_quad(s, DMAR_IQA_REG) & (1ull << 11));
        break;
    case DMAR_ICS_REG:
        if ((vtd_get_long(s, DMAR_IECTL_REG) & VTD_IECTL_IP) && !(vtd_get_long(s, DMAR_ICS_REG) & VTD_ICS_IWC)) {
            trace_vtd_reg_ics_clear_ip();
            vtd_set_clear_mask_long(s, DMAR_IECTL_REG, VTD_IECTL_IP, 0);
        }
        break;
    case DMAR_IECTL_REG: {
        uint32_t iectl = vtd_get_long(s, DMAR_IECTL_REG);
        trace_vtd_reg_write_iectl(iectl);
        if ((iectl & VTD_IECTL_IP) && !(iectl & VTD_IECTL_IM)) {
            vtd_generate_interrupt(s, DMAR_IEADDR_REG, DMAR_IEDATA_REG);
            vtd_set_clear_mask_long(s, DMAR_IECTL_REG, VTD_IECTL_IP, 0);
        }
        break;
    }
    case DMAR_PRS_REG:
        if (s->ecap & VTD_ECAP_PRS) {
            if (!(vtd_get_long(s, DMAR_PRS_REG) & 3)) {
                vtd_set_clear_mask_long(s, DMAR_PECTL_REG, 1u << 30, 0);
            }
        }
        break;
    case DMAR_PECTL_REG:
        if (s->ecap & VTD_ECAP_PRS) {
            uint32_t pectl = vtd_get_long(s, DMAR_PECTL_REG);
            if ((pectl & (1u << 30)) && !(pectl & (1u << 31))) {
                vtd_set_clear_mask_long(s, DMAR_PECTL_REG, 1u << 30, 0);
                vtd_generate_interrupt(s, DMAR_PEADDR_REG, DMAR_PEDATA_REG);
            }
        }
        break;
    case DMAR_IOTLB_REG:
        if (size == 8) {
            vtd_handle_iotlb_write(s);
        }
        break;
    case DMAR_IOTLB_REG + 4:
        vtd_handle_iotlb_write(s);
        break;
    case DMAR_FRCD_REG_0_2:
        if (size == 8) {
            vtd_update_fsts_ppf(s);
        }
        break;
    case DMAR_FRCD_REG_0_2 + 4:
        vtd_update_fsts_ppf(s);
        break;
    default:
        break;
    }
}

static const MemoryRegionAccessOps vtd_mem_ops = {
    .read = vtd_mem_read,
    .write = vtd_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 8, false, nullptr},
    .impl = {4, 8, false},
};

// ---------------------------------------------------------------------------
// Reset, realize and saved state

static void vtd_init_rsvd_tables(IntelIOMMUState *s)
{
    uint64_t h = 0;
    for (int b = s->aw_bits; b <= 51; b++) {
        h |= 1ull << b;
    }
    const uint64_t b62 = 1ull << 62, b11 = 1ull << 11, b7 = 1ull << 7;
    s->ss_rsvd[0] = s->ss_rsvd_large[0] = s->fs_rsvd[0] = s->fs_rsvd_large[0] = UINT64_MAX;
    for (int l = 1; l <= 4; l++) {
        s->ss_rsvd[l] = h | b62 | b11;
        s->fs_rsvd[l] = h;
        s->ss_rsvd_large[l] = UINT64_MAX;
        s->fs_rsvd_large[l] = UINT64_MAX;
    }
    s->ss_rsvd[4] |= b7;
    s->fs_rsvd[4] |= b7;
    s->ss_rsvd_large[2] = h | b62 | 0x1FF800ull;     // bits 20:11
    s->ss_rsvd_large[3] = h | b62 | 0x3FFFF800ull;   // bits 29:11
    s->fs_rsvd_large[2] = h | 0x1FE000ull;           // bits 20:13
    s->fs_rsvd_large[3] = h | 0x3FFFE000ull;         // bits 29:13
    if (s->x86_iommu.dt_supported && s->stale_tm) {
        s->ss_rsvd[1] &= ~b62;
        s->ss_rsvd_large[2] &= ~b62;
        s->ss_rsvd_large[3] &= ~b62;
    }
    if (s->scalable_mode || s->snoop_control) {
        s->ss_rsvd[1] &= ~b11;
        s->ss_rsvd_large[2] &= ~b11;
        s->ss_rsvd_large[3] &= ~b11;
    }
}

static void vtd_init(IntelIOMMUState *s)
{
    X86IOMMUDevice *x86_iommu = &s->x86_iommu;
    memset(s->csr, 0, sizeof(s->csr));
    memset(s->wmask, 0, sizeof(s->wmask));
    memset(s->w1cmask, 0, sizeof(s->w1cmask));
    memset(s->womask, 0, sizeof(s->womask));
    s->intr_enabled = false;
    s->next_frcd_reg = 0;
    s->root_scalable = false;
    s->dmar_enabled = false;
    s->root = 0;
    s->iq_head = s->iq_tail = 0;
    s->iq = 0;
    s->iq_size = 0;
    s->iq_dw = false;
    s->qi_enabled = false;
    s->iq_last_desc_type = 0;
    s->in_queue = false;

    uint64_t sagaw = 0;
    if (x86_iommu->dma_translation) {
        sagaw = s->aw_bits == 39 ? 0x2 : 0x6;
    }
    s->cap = 6 | ((uint64_t)s->caching_mode << 7) | (sagaw << 8) | ((uint64_t)(s->aw_bits - 1) << 16) |
             (0x22ull << 24) | (0x3ull << 34) | (1ull << 39) | (18ull << 48) | (1ull << 54) |
             (1ull << 55) | ((uint64_t)(s->fsts && s->fs1gp) << 56) | (1ull << 63);
    bool ir = x86_iommu_ir_supported(x86_iommu);
    assert(s->intr_eim != ON_OFF_AUTO_AUTO_);
    s->ecap = VTD_ECAP_QI | (0xFull << 8) | VTD_ECAP_PT;
    if (x86_iommu->dt_supported) {
        s->ecap |= VTD_ECAP_DT;
    }
    if (ir) {
        s->ecap |= VTD_ECAP_IR | VTD_ECAP_MHMV;
        if (s->intr_eim == ON_OFF_AUTO_ON_) {
            s->ecap |= VTD_ECAP_EIM;
        }
    }
    if (s->snoop_control) {
        s->ecap |= VTD_ECAP_SC;
    }
    if (s->svm) {
        s->ecap |= VTD_ECAP_PRS | VTD_ECAP_NWFS | VTD_ECAP_PDS;
    }
    if (s->scalable_mode) {
        s->ecap |= VTD_ECAP_SMTS;
        if (!s->fsts) {
            s->ecap |= VTD_ECAP_SRS | VTD_ECAP_SSTS;
        }
    }
    if (s->fsts) {
        s->ecap |= VTD_ECAP_FSTS;
    }
    if (s->pasid_bits) {
        s->ecap |= ((uint64_t)(s->pasid_bits - 1) << 35) | VTD_ECAP_PASID;
    }

    vtd_init_rsvd_tables(s);
    vtd_reset_caches(s);

    vtd_define_long(s, DMAR_VER_REG, 0x10, 0, 0);
    vtd_define_quad(s, DMAR_CAP_REG, s->cap, 0, 0);
    vtd_define_quad(s, DMAR_ECAP_REG, s->ecap, 0, 0);
    vtd_define_long(s, DMAR_GCMD_REG, 0, 0xFF800000u, 0, 0xFF800000u);
    vtd_define_long(s, DMAR_GSTS_REG, 0, 0, 0);
    vtd_define_quad(s, DMAR_RTADDR_REG, 0, 0xFFFFFFFFFFFFFC00ull, 0);
    vtd_define_quad(s, DMAR_CCMD_REG, 0, 0xE0000003FFFFFFFFull, 0, 0x00000003FFFF0000ull);
    vtd_define_long(s, DMAR_FSTS_REG, 0, 0, 0x11);
    vtd_define_long(s, DMAR_FECTL_REG, 0x80000000u, 0x80000000u, 0);
    vtd_define_long(s, DMAR_FEDATA_REG, 0, 0x0000FFFFu, 0);
    vtd_define_long(s, DMAR_FEADDR_REG, 0, 0xFFFFFFFCu, 0);
    vtd_define_long(s, DMAR_FEUADDR_REG, 0, 0, 0);
    vtd_define_long(s, DMAR_PMEN_REG, 0, 0, 0);
    vtd_define_quad(s, DMAR_IQH_REG, 0, 0, 0);
    vtd_define_quad(s, DMAR_IQT_REG, 0, 0x7FFF0ull, 0);
    vtd_define_quad(s, DMAR_IQA_REG, 0, 0xFFFFFFFFFFFFF807ull, 0);
    vtd_define_long(s, DMAR_ICS_REG, 0, 0, 0x1);
    vtd_define_long(s, DMAR_IECTL_REG, 0x80000000u, 0x80000000u, 0);
    vtd_define_long(s, DMAR_IEDATA_REG, 0, 0xFFFFFFFFu, 0);
    vtd_define_long(s, DMAR_IEADDR_REG, 0, 0xFFFFFFFCu, 0);
    vtd_define_long(s, DMAR_IEUADDR_REG, 0, 0, 0);
    vtd_define_quad(s, DMAR_IRTA_REG, 0, 0xFFFFFFFFFFFFF80Full, 0);
    if (s->ecap & VTD_ECAP_PRS) {
        vtd_define_quad(s, DMAR_PQH_REG, 0, 0x7FFE0ull, 0);
        vtd_define_quad(s, DMAR_PQT_REG, 0, 0x7FFE0ull, 0);
        vtd_define_quad(s, DMAR_PQA_REG, 0, 0xFFFFFFFFFFFFF007ull, 0);
        vtd_define_long(s, DMAR_PRS_REG, 0, 0, 0x3);
        vtd_define_long(s, DMAR_PECTL_REG, 0, 0x80000000u, 0);
        vtd_define_long(s, DMAR_PEDATA_REG, 0, 0x0000FFFFu, 0);
        vtd_define_long(s, DMAR_PEADDR_REG, 0, 0xFFFFFFFCu, 0);
        vtd_define_long(s, DMAR_PEUADDR_REG, 0, 0xFFFFFFFFu, 0);
    }
    vtd_define_quad(s, DMAR_IVA_REG, 0, 0xFFFFFFFFFFFFF07Full, 0, 0xFFFFFFFFFFFFF07Full);
    vtd_define_quad(s, DMAR_IOTLB_REG, 0, 0xB003FFFF00000000ull, 0);
    vtd_define_quad(s, DMAR_FRCD_REG_0_0, 0, 0, 0);
    vtd_define_quad(s, DMAR_FRCD_REG_0_2, 0, 0, 0x8000000000000000ull);
}

static void vtd_reset_exit(DeviceState *dev)
{
    IntelIOMMUState *s = INTEL_IOMMU_DEVICE(dev);
    trace_vtd_reset_exit();
    vtd_init(s);
    vtd_address_space_unmap_all(s);
    vtd_switch_address_space_all(s);
}

static bool vtd_decide_config(IntelIOMMUState *s, Error **errp)
{
    X86IOMMUDevice *x86_iommu = &s->x86_iommu;
    if (s->intr_eim == ON_OFF_AUTO_ON_ && !x86_iommu_ir_supported(x86_iommu)) {
        error_setg(errp, "eim=on cannot be selected without intremap=on");
        return false;
    }
    if (s->intr_eim == ON_OFF_AUTO_AUTO_) {
        s->intr_eim = ON_OFF_AUTO_OFF_;
    }
    if (!s->scalable_mode) {
        if (s->fsts) {
            error_setg(errp, "fsts is only available in scalable mode");
            return false;
        }
        if (s->aw_bits != 39 && s->aw_bits != 48) {
            error_setg(errp, "%s: supported values for aw-bits are: %d, %d", "Legacy mode", 39, 48);
            return false;
        }
        if (s->pasid_bits) {
            error_setg(errp, "Need to set scalable mode for PASID");
            return false;
        }
    } else if (!s->fsts) {
        if (s->aw_bits != 39 && s->aw_bits != 48) {
            error_setg(errp, "%s: supported values for aw-bits are: %d, %d", "Scalable mode(fsts=off)",
                       39, 48);
            return false;
        }
    } else if (s->aw_bits != 48) {
        error_setg(errp, "Scalable mode(fsts=on): supported value for aw-bits is: %d", 48);
        return false;
    }
    if (s->scalable_mode && s->pasid_bits > 20) {
        error_setg(errp, "PASID width %d exceeds Max PASID Width %d allowed in PCI spec", s->pasid_bits, 20);
        return false;
    }
    if (s->svm) {
        if (!x86_iommu->dt_supported) {
            error_setg(errp, "Need to set device IOTLB for svm");
            return false;
        }
        if (!s->fsts) {
            error_setg(errp, "Need to set fsts for svm");
            return false;
        }
        if (!x86_iommu->dma_translation) {
            error_setg(errp, "Need to set dma-translation for svm");
            return false;
        }
        if (!s->pasid_bits) {
            error_setg(errp, "Need to set PASID support for svm");
            return false;
        }
    }
    return true;
}

static GuestAddressSpace *vtd_host_dma_iommu(PCIBus *bus, void *opaque, int devfn)
{
    assert(0 <= devfn && devfn < 256);
    return &vtd_find_add_as((IntelIOMMUState *)opaque, bus, devfn, -1)->as;
}

static bool vtd_dev_set_iommu_device(PCIBus *bus, void *opaque, int devfn, HostIOMMUDevice *dev,
                                     Error **errp)
{
    // Host IOMMU devices do not exist in this system.
    error_setg(errp, "host IOMMU devices are not supported by the VT-d model");
    return false;
}

static void vtd_dev_unset_iommu_device(PCIBus *bus, void *opaque, int devfn)
{
}

static uint64_t vtd_get_viommu_flags(void *opaque)
{
    IntelIOMMUState *s = (IntelIOMMUState *)opaque;
    if (!s->fsts) {
        return 0;
    }
    return s->pasid_bits ? 0xF : 0x5;
}

static void vtd_get_iotlb_info(void *opaque, uint8_t *addr_width, uint32_t *min_page_size)
{
    IntelIOMMUState *s = (IntelIOMMUState *)opaque;
    *addr_width = s->aw_bits;
    *min_page_size = 4096;
}

static const PCIIOMMUCallbacks vtd_iommu_ops = {
    .get_address_space = vtd_host_dma_iommu,
    .set_iommu_device = vtd_dev_set_iommu_device,
    .unset_iommu_device = vtd_dev_unset_iommu_device,
    .get_viommu_flags = vtd_get_viommu_flags,
    .get_iotlb_info = vtd_get_iotlb_info,
};

static void vtd_realize(DeviceState *dev, Error **errp)
{
    IntelIOMMUState *s = INTEL_IOMMU_DEVICE(dev);
    PcMachine *pcms = PC_MACHINE(ydev_get_machine());
    X86Machine *x86ms = X86_MACHINE(pcms);

    if (!vtd_decide_config(s, errp)) {
        return;
    }
    s->notifiers_list = nullptr;
    yavo_rec_mutex_init(&s->iommu_lock);
    memory_region_init_io(&s->csrmem, OBJECT(s), &vtd_mem_ops, s, "intel_iommu", VTD_MMIO_SIZE);
    memory_region_add_subregion_overlap(get_system_memory(), VTD_REG_BASE, &s->csrmem, 0);

    memory_region_init(&s->mr_nodmar, OBJECT(s), "vtd-nodmar", UINT64_MAX);
    memory_region_init_alias(&s->mr_sys_alias, OBJECT(s), "vtd-sys-alias", get_system_memory(), 0,
                             memory_region_size(get_system_memory()));
    memory_region_add_subregion_overlap(&s->mr_nodmar, 0, &s->mr_sys_alias, 0);
    memory_region_init_io(&s->mr_ir, OBJECT(s), &vtd_mem_ir_ops, s, "vtd-ir",
                          VTD_INTERRUPT_ADDR_LAST - VTD_INTERRUPT_ADDR_FIRST + 1);
    memory_region_add_subregion_overlap(&s->mr_nodmar, VTD_INTERRUPT_ADDR_FIRST, &s->mr_ir, 1);

    s->iotlb = g_hash_table_new_full(vtd_iotlb_hash, vtd_iotlb_equal, g_free, g_free);
    s->vtd_address_spaces = g_hash_table_new_full(vtd_as_hash, vtd_as_equal, g_free, g_free);
    vtd_init(s);
    pci_setup_iommu(pcms->pcibus, &vtd_iommu_ops, s);
    // I/O APIC messages pass through interrupt remapping.
    x86ms->ioapic_as = &vtd_find_add_as(s, pcms->pcibus, 0, -1)->as;
    ioapic_as = x86ms->ioapic_as;
}

static int vtd_post_load(void *opaque, int version_id)
{
    IntelIOMMUState *s = (IntelIOMMUState *)opaque;
    if (s->scalable_mode) {
        s->root_scalable = (vtd_get_quad(s, DMAR_RTADDR_REG) >> 10) & 1;
    }
    s->iq_dw = (s->ecap & VTD_ECAP_SMTS) && (vtd_get_quad(s, DMAR_IQA_REG) & (1ull << 11));
    // Bound what the stream may say about the queue and the tables.
    if (s->iq_size && (s->iq_size & (s->iq_size - 1))) {
        s->iq_size = 256;
    }
    if (s->iq_head >= s->iq_size) {
        s->iq_head = 0;
    }
    if (s->intr_size > (1u << 16)) {
        s->intr_size = 1u << 16;
    }
    s->in_queue = false;
    vtd_reset_caches(s);
    vtd_switch_address_space_all(s);
    return 0;
}

#define VTD_F(field, type) \
    vtd_field(#field, offsetof(IntelIOMMUState, field), sizeof(((IntelIOMMUState *)0)->field), &vmstate_info_##type)

constexpr SavedStateField vtd_field(const char *name, size_t off, size_t size, const SavedStateFieldType *t)
{
    return vmstate_field(name, off, size, t);
}

static const SavedStateField vtd_vmstate_fields[] = {
    VTD_F(root, uint64),
    VTD_F(intr_root, uint64),
    VTD_F(iq, uint64),
    VTD_F(intr_size, uint32),
    VTD_F(iq_head, uint16),
    VTD_F(iq_tail, uint16),
    VTD_F(iq_size, uint16),
    VTD_F(next_frcd_reg, uint16),
    vmstate_field("csr", offsetof(IntelIOMMUState, csr), 1, &vmstate_info_uint8, VMS_ARRAY, 0, VTD_MMIO_SIZE),
    VTD_F(iq_last_desc_type, uint8),
    VTD_F(filler, uint8),
    VTD_F(dmar_enabled, bool),
    VTD_F(qi_enabled, bool),
    VTD_F(intr_enabled, bool),
    VTD_F(intr_eime, bool),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vtd_vmstate = {
    .name = "iommu-intel",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = MIG_PRI_MAX,
    .post_load = vtd_post_load,
    .fields = vtd_vmstate_fields,
};

static const DeviceProperty vtd_properties[] = {
    DEFINE_PROP_UINT32("version", IntelIOMMUState, version, 0),
    DEFINE_PROP_ON_OFF_AUTO("eim", IntelIOMMUState, intr_eim, ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_UINT8("aw-bits", IntelIOMMUState, aw_bits, 48),
    DEFINE_PROP_BOOL("caching-mode", IntelIOMMUState, caching_mode, false),
    DEFINE_PROP_BOOL("scalable-mode", IntelIOMMUState, scalable_mode, false),
    DEFINE_PROP_BOOL("fsts", IntelIOMMUState, fsts, false),
    DEFINE_PROP_BOOL("snoop-control", IntelIOMMUState, snoop_control, false),
    DEFINE_PROP_UINT8("pasid-bits", IntelIOMMUState, pasid_bits, 0),
    DEFINE_PROP_BOOL("svm", IntelIOMMUState, svm, false),
    DEFINE_PROP_BOOL("stale-tm", IntelIOMMUState, stale_tm, false),
    DEFINE_PROP_BOOL("fs1gp", IntelIOMMUState, fs1gp, true),
};

static void vtd_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    X86IOMMUDeviceClass *x86_class = X86_IOMMU_DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, vtd_reset_exit);
    dc->vmsd = &vtd_vmstate;
    device_class_set_props(dc, vtd_properties);
    dc->hotpluggable = false;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    dc->desc = "Intel IOMMU (VT-d) DMA Remapping device";
    x86_class->realize = vtd_realize;
    x86_class->int_remap = vtd_int_remap;
}

// IOMMU notifiers: map notifiers need caching mode (the guest then tells
// the IOMMU of every new mapping), device-IOTLB ones the device IOTLB.
static int vtd_iommu_notify_flag_changed(IommuRegion *iommu, int old, int new_flags, Error **errp)
{
    VTDAddressSpace *as = (VTDAddressSpace *)((char *)iommu - offsetof(VTDAddressSpace, iommu));
    IntelIOMMUState *s = as->iommu_state;
    if (s->snoop_control) {
        error_setg(errp, "Snoop Control with vhost or VFIO is not supported: %s", g_strerror(ENOTSUP));
        return -ENOTSUP;
    }
    if ((new_flags & IOMMU_NOTIFIER_MAP) && !s->caching_mode) {
        error_setg(errp, "device %02x.%02x.%x requires caching mode", pci_bus_num(as->bus), as->devfn >> 3,
                   as->devfn & 7);
        return -EINVAL;
    }
    if ((new_flags & IOMMU_NOTIFIER_DEVIOTLB_UNMAP) && !s->x86_iommu.dt_supported) {
        error_setg(errp, "device %02x.%02x.%x requires device IOTLB mode", pci_bus_num(as->bus),
                   as->devfn >> 3, as->devfn & 7);
        return -EINVAL;
    }
    as->notifier_flags = new_flags;
    if (old == IOMMU_NOTIFIER_NONE) {
        as->next_notifier = s->notifiers_list;
        s->notifiers_list = as;
    } else if (new_flags == IOMMU_NOTIFIER_NONE) {
        for (VTDAddressSpace **p = &s->notifiers_list; *p; p = &(*p)->next_notifier) {
            if (*p == as) {
                *p = as->next_notifier;
                as->next_notifier = nullptr;
                break;
            }
        }
    }
    return 0;
}

static int vtd_replay_hook(IommuEvent *event, void *opaque)
{
    memory_region_notify_iommu_one((IommuEventNotifier *)opaque, event);
    return 0;
}

// A new notifier learns the mappings that exist: forget what was announced
// and walk the whole space for it alone, without unmaps.
static void vtd_iommu_replay(IommuRegion *iommu, IommuEventNotifier *n)
{
    VTDAddressSpace *as = (VTDAddressSpace *)((char *)iommu - offsetof(VTDAddressSpace, iommu));
    IntelIOMMUState *s = as->iommu_state;
    uint8_t bus_n = (uint8_t)pci_bus_num(as->bus);
    DMAMap all = {0, 0, UINT64_MAX, IOMMU_NONE};
    iova_tree_remove(as->iova_tree, all);
    VTDContextEntry ce;
    if (vtd_dev_to_context_entry(s, bus_n, as->devfn, &ce)) {
        trace_vtd_replay_ce_invalid(bus_n, as->devfn >> 3, as->devfn & 7);
        return;
    }
    uint16_t did = 0;
    vtd_get_domain_id(s, &ce, as->pasid, &did);
    trace_vtd_replay_ce_valid(s->root_scalable ? "scalable mode" : "legacy mode", bus_n, as->devfn >> 3,
                              as->devfn & 7, did, ce.val[1], ce.val[0]);
    if (n->notifier_flags & IOMMU_NOTIFIER_MAP) {
        VTDPageWalkInfo info = {as, vtd_replay_hook, n, false, s->aw_bits, did};
        vtd_page_walk(s, &ce, 0, UINT64_MAX, &info, as->pasid);
    }
}

static int vtd_attrs_to_index(IommuRegion *iommu, MemAccessAttrs attrs)
{
    return 0;
}

static int vtd_num_indexes(IommuRegion *iommu)
{
    return 3;
}

static void vtd_iommu_memory_region_class_init(ObjectClass *klass, void *data)
{
    IommuRegionClass *imrc = (IommuRegionClass *)klass;
    imrc->translate = vtd_iommu_translate;
    imrc->notify_flag_changed = vtd_iommu_notify_flag_changed;
    imrc->replay = vtd_iommu_replay;
    imrc->attrs_to_index = vtd_attrs_to_index;
    imrc->num_indexes = vtd_num_indexes;
}

static const TypeDescriptor vtd_info = {
    .name = TYPE_INTEL_IOMMU_DEVICE,
    .parent = TYPE_X86_IOMMU_DEVICE,
    .instance_size = sizeof(IntelIOMMUState),
    .class_init = vtd_class_init,
};

static const TypeDescriptor vtd_iommu_memory_region_info = {
    .name = TYPE_INTEL_IOMMU_MEMORY_REGION,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_size = sizeof(IommuRegionClass),
    .class_init = vtd_iommu_memory_region_class_init,
};

static void vtd_register_types(void)
{
    type_register_static(&vtd_info);
    type_register_static(&vtd_iommu_memory_region_info);
}

type_init(vtd_register_types)
