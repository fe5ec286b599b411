// AMD-Vi: register block, command buffer, event log, device table, DMA
// translation and interrupt remapping.
#include "hw/i386/amd_iommu.h"

#include <stddef.h>
#include <string.h>

#include "hw/core/machine.h"
#include "hw/core/ydev-properties.h"
#include "hw/i386/pc.h"
#include "hw/i386/x86.h"
#include "hw/i386/x86-iommu-trace.h"
#include "hw/intc/apic.h"
#include "hw/intc/ioapic.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "system/dma.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/iova-tree.h"
#include "util/module.h"

// Emulates an AMD IOMMU that a guest drives through memory-mapped registers. Register writes land
// in a byte array and are then decoded into fields of the device state, and moving the command
// tail runs the queued commands at once. A DMA access goes through a per-device address space to
// the translator, which tries a cache, then the device table entry, then the page tables;
// interrupt writes take a parallel path through the same device table. Failures on these paths are
// recorded in a guest-visible event ring. One recursive lock guards the translation cache, and
// realize must build the tables and regions before the first address space is made.
enum {
    AMDVI_MMIO_DEVICE_TABLE = 0x0000,
    AMDVI_MMIO_COMMAND_BASE = 0x0008,
    AMDVI_MMIO_EVENT_BASE = 0x0010,
    AMDVI_MMIO_CONTROL = 0x0018,
    AMDVI_MMIO_EXCL_BASE = 0x0020,
    AMDVI_MMIO_EXCL_LIMIT = 0x0028,
    AMDVI_MMIO_EXT_FEATURES = 0x0030,
    AMDVI_MMIO_PPR_BASE = 0x0038,
    AMDVI_MMIO_XT_GEN_INTR = 0x0170,
    AMDVI_MMIO_COMMAND_HEAD = 0x2000,
    AMDVI_MMIO_COMMAND_TAIL = 0x2008,
    AMDVI_MMIO_EVENT_HEAD = 0x2010,
    AMDVI_MMIO_EVENT_TAIL = 0x2018,
    AMDVI_MMIO_STATUS = 0x2020,
    AMDVI_MMIO_PPR_HEAD = 0x2030,
    AMDVI_MMIO_PPR_TAIL = 0x2038,
};

// The masks set up in amdvi_init have to agree with these bits: the two RUN bits are read-only to
// the guest, while the overflow, event and completion bits are cleared by writing 1 to them.
#define AMDVI_STATUS_EVT_OVERFLOW (1ull << 0)
#define AMDVI_STATUS_EVT_INT (1ull << 1)
#define AMDVI_STATUS_COMP_INT (1ull << 2)
#define AMDVI_STATUS_EVT_RUN (1ull << 3)
#define AMDVI_STATUS_CMDBUF_RUN (1ull << 4)

#define AMDVI_ADDR_BITS 0x000FFFFFFFFFF000ull  // bits 51:12
// The two permission bits sit at 62:61 in both device table entries and page table entries.
// Shifted down they give 1 for read and 2 for write, which is compared directly with IOMMU_RO and
// IOMMU_WO.
#define AMDVI_PERM_SHIFT 61
#define AMDVI_INT_ADDR_FIRST 0xFEE00000ull
// Inclusive, so the window size is LAST - FIRST + 1 = 0x100000 bytes.
#define AMDVI_INT_ADDR_LAST 0xFEEFFFFFull
#define AMDVI_IOAPIC_SB_DEVID 0x00A0

// These codes are placed at bit 48 of the first event quadword, so the event type ends up in bits
// 63:60 and the low 12 bits stay free for flags. AMDVI_EVENT_IOPF, 0x2000, becomes type 2 there.
enum {
    AMDVI_EVENT_ILLEGAL_DEVTAB_ENTRY = 0x1000,
    AMDVI_EVENT_IOPF = 0x2000,
    AMDVI_EVENT_DEV_TAB_HW_ERROR = 0x3000,
    AMDVI_EVENT_PAGE_TAB_HW_ERROR = 0x4000,
    AMDVI_EVENT_ILLEGAL_COMMAND_ERROR = 0x5000,
    AMDVI_EVENT_COMMAND_HW_ERROR = 0x6000,
};

// The device table, page tables and event log are reached in RAM only:
// translation runs under the IOMMU's lock on the thread doing the DMA,
// where a device's registers would need the big lock (the wrong order).
static const MemAccessAttrs amdvi_ram_attrs = {MEMATTR_MEMORY};

// The register bytes are kept in little-endian order whatever the host is, and memcpy lets the
// pointer have any alignment.
static inline uint64_t ld64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return GUINT64_FROM_LE(v);
}
static inline void st64(uint8_t *p, uint64_t v)
{
    v = GUINT64_TO_LE(v);
    memcpy(p, &v, 8);
}

static uint64_t amdvi_readq(AMDIOMMUDevice *s, hwaddr addr)
{
    return ld64(&s->mmior[addr]);
}
// Stores past the read-only and write-1-to-clear masks, which bind guest writes only. The device
// uses it to change bits the guest can't, such as the RUN bits and the ring pointers.
static void amdvi_writeq_raw(AMDIOMMUDevice *s, hwaddr addr, uint64_t v)
{
    st64(&s->mmior[addr], v);
}
// Sets bits and leaves the others as they are. It is used for status bits, so an event that is
// still pending is not lost when another one is raised.
static void amdvi_assign_orq(AMDIOMMUDevice *s, hwaddr addr, uint64_t v)
{
    amdvi_writeq_raw(s, addr, amdvi_readq(s, addr) | v);
}
// Sets a register's value together with its two guest-write masks. A bit in neither mask is
// plainly writable, which is the state amdvi_init gives all registers before it calls this.
static void amdvi_set_quad(AMDIOMMUDevice *s, hwaddr addr, uint64_t val, uint64_t romask, uint64_t w1cmask)
{
    st64(&s->mmior[addr], val);
    st64(&s->romask[addr], romask);
    st64(&s->w1cmask[addr], w1cmask);
}

// The optional bits are ORed over a fixed base. With xtsup 0x29D3 becomes 0x29D7. Without DMA
// translation bits 11:10 go from 2 to 3, giving 0x2DD3 when xtsup is off.
uint64_t amdvi_extended_feature_register(AMDIOMMUDevice *s)
{
    uint64_t efr = 0x29D3;
    if (s->xtsup) {
        efr |= 0x4;
    }
    if (!s->parent_obj.dma_translation) {
        efr |= 3ull << 10;
    }
    return efr;
}

// Reports a failed access in the PCI status register of the companion function. The bit is ORed in
// so that other status bits already latched survive.
static void amdvi_target_abort(AMDIOMMUDevice *s)
{
    if (s->pci) {
        uint8_t *st = s->pci->dev.config + PCI_STATUS;
        pci_set_word(st, pci_get_word(st) | PCI_STATUS_SIG_TARGET_ABORT);
    }
}

// ---------------------------------------------------------------------------
// Interrupt and event log

static void amdvi_generate_msi_interrupt(AMDIOMMUDevice *s)
{
    MsiMessage msg = {};
    if (s->intcapxten) {
        uint64_t xt = amdvi_readq(s, AMDVI_MMIO_XT_GEN_INTR);
        X86IOMMUInterrupt irq = {};
        irq.dest_mode = (xt >> 2) & 1;
        // The 32-bit destination is split in the register: its low 24 bits are at 31:8 and its
        // high 8 bits at 63:56. With 0x01 in the top byte and 0x000002 in bits 31:8 the
        // destination is 0x01000002.
        irq.dest = (uint32_t)(((xt >> 56) & 0xFF) << 24 | ((xt >> 8) & 0xFFFFFF));
        irq.vector = (uint8_t)(xt >> 32);
        irq.delivery_mode = (xt >> 40) & 1;
        x86_iommu_irq_to_msi_message(&irq, &msg);
        trace_amdvi_generate_msi_interrupt("XT GEN");
    } else if (s->pci && msi_enabled(&s->pci->dev)) {
        MSIAddressData m = msi_get_message(&s->pci->dev, 0);
        msg.address = m.address;
        msg.data = m.data;
        trace_amdvi_generate_msi_interrupt("MSI");
    } else {
        trace_amdvi_generate_msi_interrupt("NO MSI");
        return;
    }
    apic_send_msi(&msg);
}

// Appends one 16-byte event to the guest's ring. Once the overflow bit is set further events are
// dropped until the guest clears it by writing 1 to it in the status register.
static void amdvi_log_event(AMDIOMMUDevice *s, uint64_t evt0, uint64_t evt1)
{
    if (!s->evtlog_enabled || (amdvi_readq(s, AMDVI_MMIO_STATUS) & AMDVI_STATUS_EVT_OVERFLOW)) {
        return;
    }
    // A log whose length was never set has no room: the event is dropped.
    if (s->evtlog_len == 0) {
        return;
    }
    uint32_t size = s->evtlog_len * 16;
    uint32_t tail = s->evtlog_tail % size;
    // One slot stays empty so that head == tail can only mean an empty log. With 256 entries the
    // ring is 4096 bytes: a tail of 4080 wraps to 0, and if the head is 0 the log counts as full.
    uint32_t new_tail = (tail + 16) % size;
    if (new_tail == s->evtlog_head) {
        if (s->evtlog_intr) {
            amdvi_assign_orq(s, AMDVI_MMIO_STATUS, AMDVI_STATUS_EVT_OVERFLOW);
            amdvi_generate_msi_interrupt(s);
        }
        return;
    }
    // The entry is written before the tail register moves, so a guest that polls the tail does not
    // see a slot that is not filled yet. A failed write is traced and the tail still advances.
    uint64_t evt[2] = {GUINT64_TO_LE(evt0), GUINT64_TO_LE(evt1)};
    if (address_space_write(&address_space_memory, s->evtlog + tail, amdvi_ram_attrs, evt, 16) !=
        MEMTX_OK) {
        trace_amdvi_evntlog_fail(s->evtlog, tail);
    }
    s->evtlog_tail = new_tail;
    amdvi_writeq_raw(s, AMDVI_MMIO_EVENT_TAIL, new_tail);
    if (s->evtlog_intr) {
        amdvi_assign_orq(s, AMDVI_MMIO_STATUS, AMDVI_STATUS_EVT_INT);
        amdvi_generate_msi_interrupt(s);
    }
}

// Builds an event from a code with flags and a device id. For info 0x200A and devid 0x0010 the
// first quadword is 0x200A000000000010.
static void amdvi_log_simple(AMDIOMMUDevice *s, uint16_t info, uint16_t devid)
{
    amdvi_log_event(s, ((uint64_t)info << 48) | devid, 0);
}

// ---------------------------------------------------------------------------
// IOTLB

typedef struct AMDVIIOTLBKey {
    uint64_t gfn;
    uint16_t devid;
} AMDVIIOTLBKey;

// Stores what a hit needs to rebuild a translation, plus the domain id so that a whole domain can
// be dropped. translated_addr is the start of the page, whose size is page_mask + 1.
typedef struct AMDVIIOTLBEntry {
    uint16_t domid;
    uint16_t devid;
    uint64_t perms;
    uint64_t translated_addr;
    uint64_t page_mask;
} AMDVIIOTLBEntry;

static guint amdvi_iotlb_hash(gconstpointer v)
{
    const AMDVIIOTLBKey *k = (const AMDVIIOTLBKey *)v;
    // Only 12 bits of the device id go into the hash, so ids 0x0010 and 0x1010 with the same frame
    // collide. amdvi_iotlb_equal compares all 16 bits and keeps them apart.
    uint64_t h = (k->gfn << 12) | (k->devid & 0xFFF);
    return (guint)(h ^ (h >> 32));
}

static gboolean amdvi_iotlb_equal(gconstpointer a, gconstpointer b)
{
    const AMDVIIOTLBKey *x = (const AMDVIIOTLBKey *)a, *y = (const AMDVIIOTLBKey *)b;
    return x->gfn == y->gfn && x->devid == y->devid;
}

// The domain is known only to the value, whereas the device id is part of the key, so the two
// removal callbacks look at different arguments. Returning true makes GLib drop the entry and free
// both its key and its value.
static gboolean amdvi_iotlb_remove_by_domid(gpointer key, gpointer value, gpointer user_data)
{
    return ((AMDVIIOTLBEntry *)value)->domid == *(uint16_t *)user_data;
}

static gboolean amdvi_iotlb_remove_by_devid(gpointer key, gpointer value, gpointer user_data)
{
    return ((AMDVIIOTLBKey *)key)->devid == *(uint16_t *)user_data;
}

// Caches a translation for one 4 KiB frame. Callers hold s->lock, since the table may be emptied
// or changed by the command side at the same time.
static void amdvi_update_iotlb(AMDIOMMUDevice *s, uint16_t devid, uint64_t gfn, IommuTranslation *to,
                               uint16_t domid)
{
    // A full cache is emptied as a whole instead of evicting single entries. This loses nothing
    // but time, because each entry can be rebuilt from the guest's tables.
    if (g_hash_table_size(s->iotlb) >= AMDVI_IOTLB_MAX_SIZE) {
        trace_amdvi_iotlb_reset();
        g_hash_table_remove_all(s->iotlb);
    }
    AMDVIIOTLBEntry *e = g_new0(AMDVIIOTLBEntry, 1);
    AMDVIIOTLBKey *k = g_new0(AMDVIIOTLBKey, 1);
    e->domid = domid;
    e->devid = devid;
    e->perms = (uint64_t)to->perm;
    e->translated_addr = to->translated_addr;
    e->page_mask = to->addr_mask;
    k->gfn = gfn;
    k->devid = devid;
    // Replace, unlike insert, also swaps in the new key. The table was created with g_free for
    // both key and value, so the old pair is freed and k and e now belong to the table.
    g_hash_table_replace(s->iotlb, k, e);
}

// ---------------------------------------------------------------------------
// Address spaces

typedef struct AMDVIASKey {
    PCIBus *bus;
    uint8_t devfn;
} AMDVIASKey;

static guint amdvi_as_hash(gconstpointer v)
{
    const AMDVIASKey *k = (const AMDVIASKey *)v;
    return (guint)(((uintptr_t)k->bus << 8) | k->devfn);
}

static gboolean amdvi_as_equal(gconstpointer a, gconstpointer b)
{
    const AMDVIASKey *x = (const AMDVIASKey *)a, *y = (const AMDVIASKey *)b;
    return x->bus == y->bus && x->devfn == y->devfn;
}

// Bus number in the high byte, devfn in the low one: bus 2 with devfn 0x18 gives 0x0218. The
// result should not be stored for long, as it changes when the guest renumbers the bus.
static uint16_t amdvi_as_devid(AMDIOMMUAddressSpace *as)
{
    return (uint16_t)(pci_bus_num(as->bus) << 8 | as->devfn);
}

// Chooses between the translated view and the direct one. Both cover the same addresses at the
// same priority, so exactly one of them may be enabled. In the direct view interrupts are still
// remapped, since mr_sys carries its own interrupt window.
static void amdvi_switch_address_space(AMDIOMMUAddressSpace *as)
{
    AMDIOMMUDevice *s = as->iommu_state;
    bool on = s->dma_remap && as->addr_translation;
    // Changing memory regions needs the big lock. Callers may or may not hold it already, so it is
    // taken only when missing and released only if it was taken here.
    bool take = !bql_locked();
    if (take) {
        bql_lock();
    }
    memory_region_set_enabled(&as->iommu_nodma, !on);
    memory_region_set_enabled(&as->iommu.parent_obj, on);
    memory_region_set_enabled(&as->iommu_ir, on);
    if (take) {
        bql_unlock();
    }
}

// Tells one notifier that its range is gone, in pieces whose size is a power of two, as an event
// describes its range by an address mask. The range 0x3000 to 0x7FFF goes out as 0x3000 with mask
// 0xFFF, then 0x4000 with mask 0x3FFF.
static void amdvi_address_space_unmap(AMDIOMMUAddressSpace *as, IommuEventNotifier *n)
{
    hwaddr start = n->start, end = n->end;
    uint64_t remain = end - start + 1;  // 0 for the whole space: nothing is sent
    while (remain >= 4096) {
        uint64_t mask = dma_aligned_pow2_mask(start, end, 64);
        IommuEvent event = {};
        event.type = IOMMU_NOTIFIER_UNMAP;
        event.entry.target_as = &address_space_memory;
        event.entry.iova = start;
        event.entry.addr_mask = mask;
        event.entry.perm = IOMMU_NONE;
        memory_region_notify_iommu_one(n, &event);
        // A mask of all ones makes mask + 1 wrap to 0, which would leave start and remain
        // unchanged and loop forever. A piece larger than the remainder would make remain
        // underflow.
        if (mask + 1 == 0 || mask + 1 > remain) {
            break;
        }
        start += mask + 1;
        remain -= mask + 1;
    }
    // DMAMap sizes are inclusive, that is length minus one. The record has to be dropped along
    // with the mappings, or a later walk would take them as already announced and not send them
    // again.
    DMAMap gone = {n->start, 0, n->end - n->start, IOMMU_NONE};
    iova_tree_remove(as->iova_tree, gone);
}

static int amdvi_as_to_dte(AMDIOMMUAddressSpace *as, uint64_t *dte);
static void amdvi_sync_shadow_page_table_range(AMDIOMMUAddressSpace *as, uint64_t dte0, hwaddr start,
                                               hwaddr last, bool send_unmap);

// Without map notifiers every range is dropped; with them the whole space
// is walked and what changed is sent.
static void amdvi_address_space_sync(AMDIOMMUAddressSpace *as)
{
    if (!(as->notifier_flags & IOMMU_NOTIFIER_MAP)) {
        for (IommuEventNotifier *n = as->iommu.iommu_notify; n; n = n->next) {
            amdvi_address_space_unmap(as, n);
        }
        return;
    }
    uint64_t dte[4];
    if (!amdvi_as_to_dte(as, dte)) {
        amdvi_sync_shadow_page_table_range(as, dte[0], 0, UINT64_MAX, true);
    }
}

// Returns the address space of a bus and devfn, creating it on first use. Later calls get the same
// object, so pointers handed out to devices and to the IOAPIC stay valid.
static AMDIOMMUAddressSpace *amdvi_find_as(AMDIOMMUDevice *s, PCIBus *bus, int devfn)
{
    AMDVIASKey key = {bus, (uint8_t)devfn};
    AMDIOMMUAddressSpace *as = (AMDIOMMUAddressSpace *)g_hash_table_lookup(s->address_spaces, &key);
    if (as) {
        return as;
    }
    as = g_new0(AMDIOMMUAddressSpace, 1);
    as->bus = bus;
    as->devfn = (uint8_t)devfn;
    as->iommu_state = s;
    as->iova_tree = iova_tree_new();
    char name[32];
    snprintf(name, sizeof(name), "amd_iommu_devfn_%d", devfn);
    // The root stacks three views: the translating region and the direct alias share address 0 and
    // priority 0, and the interrupt alias lies over them at priority 1. The aliases point into
    // mr_sys and mr_ir, which realize must have set up already.
    memory_region_init(&as->root, OBJECT(s), "amdvi_root", UINT64_MAX);
    memory_region_init_iommu(&as->iommu, sizeof(as->iommu), TYPE_AMD_IOMMU_MEMORY_REGION, OBJECT(s),
                             "amd_iommu", UINT64_MAX);
    memory_region_init_alias(&as->iommu_nodma, OBJECT(s), "amdvi-sys", &s->mr_sys, 0,
                             memory_region_size(&s->mr_sys));
    memory_region_init_alias(&as->iommu_ir, OBJECT(s), "amdvi-ir", &s->mr_ir, 0, memory_region_size(&s->mr_ir));
    memory_region_add_subregion_overlap(&as->root, 0, &as->iommu.parent_obj, 0);
    memory_region_add_subregion_overlap(&as->root, 0, &as->iommu_nodma, 0);
    // The interrupt window lies above the translated space.
    memory_region_add_subregion_overlap(&as->root, AMDVI_INT_ADDR_FIRST, &as->iommu_ir, 1);
    address_space_init(&as->as, &as->root, name);
    // The lookup key lives on the stack, so the table gets a heap copy, which it owns and frees.
    AMDVIASKey *k = g_new(AMDVIASKey, 1);
    *k = key;
    g_hash_table_insert(s->address_spaces, k, as);
    // addr_translation is still false from g_new0, so a new device starts with the direct view
    // until an invalidate command for its device table entry turns translation on.
    amdvi_switch_address_space(as);
    return as;
}

static GuestAddressSpace *amdvi_host_dma_iommu(PCIBus *bus, void *opaque, int devfn)
{
    return &amdvi_find_as((AMDIOMMUDevice *)opaque, bus, devfn)->as;
}

static const PCIIOMMUCallbacks amdvi_iommu_ops = {
    .get_address_space = amdvi_host_dma_iommu,
};

// ---------------------------------------------------------------------------
// Device table and page walk

static bool amdvi_get_dte(AMDIOMMUDevice *s, uint16_t devid, uint64_t *dte)
{
    // Entries are 32 bytes apart, so device 0x00A0 is found at offset 0x1400.
    uint64_t off = (uint64_t)devid * 32;
    if (address_space_read(&address_space_memory, s->devtab + off, amdvi_ram_attrs, dte, 32) !=
        MEMTX_OK) {
        trace_amdvi_dte_get_fail(s->devtab, off);
        amdvi_log_simple(s, AMDVI_EVENT_DEV_TAB_HW_ERROR, devid);
        amdvi_target_abort(s);
        return false;
    }
    for (int i = 0; i < 4; i++) {
        dte[i] = GUINT64_FROM_LE(dte[i]);
    }
    // Bits 6:2 and 63 of the first quadword, 53:52 of the third, and 14:0 and 53:48 of the fourth
    // have to be zero.
    bool rsvd = (dte[0] & (0x7Cull | (1ull << 63))) || (dte[2] & (3ull << 52)) ||
                (dte[3] & (0x7FFFull | (0x3Full << 48)));
    // When DMA translation is switched off for the device, an entry that still names a page table
    // root is rejected as illegal too.
    if (rsvd || (!s->parent_obj.dma_translation && (dte[0] & AMDVI_ADDR_BITS))) {
        trace_amdvi_invalid_dte(dte[0]);
        amdvi_log_simple(s, AMDVI_EVENT_ILLEGAL_DEVTAB_ENTRY, devid);
        return false;
    }
    return true;
}

// 0, -1 (unusable), -2 (V clear), -3 (TV clear).
static int amdvi_as_to_dte(AMDIOMMUAddressSpace *as, uint64_t *dte)
{
    AMDIOMMUDevice *s = as->iommu_state;
    if (!amdvi_get_dte(s, amdvi_as_devid(as), dte)) {
        return -1;
    }
    if (!(dte[0] & 1)) {
        return -2;
    }
    if (!(dte[0] & 2)) {
        return -3;
    }
    return 0;
}

static bool amdvi_read_pte(AMDIOMMUAddressSpace *as, hwaddr addr, uint64_t *pte)
{
    uint64_t v;
    if (address_space_read(&address_space_memory, addr, amdvi_ram_attrs, &v, 8) != MEMTX_OK) {
        AMDIOMMUDevice *s = as->iommu_state;
        trace_amdvi_get_pte_hwerror(addr);
        amdvi_log_simple(s, AMDVI_EVENT_PAGE_TAB_HW_ERROR, as->devfn);
        amdvi_target_abort(s);
        return false;
    }
    *pte = GUINT64_FROM_LE(v);
    // An entry of all ones counts as unusable, the same as a failed read, but it logs no event
    // here. The callers turn false into -4 or -5 depending on the level.
    return *pte != UINT64_MAX;
}

// 0 with *pte and *page_size, -4 (root or top level unusable), -5 (lower
// level unusable).
static int amdvi_fetch_pte(AMDIOMMUAddressSpace *as, hwaddr addr, uint64_t dte0, uint64_t *pte,
                           uint64_t *page_size)
{
    uint32_t mode = (dte0 >> 9) & 7;
    uint64_t perms = (dte0 >> AMDVI_PERM_SHIFT) & 3;
    *pte = 0;
    if (!perms || mode == 0 || mode == 7) {
        return -4;
    }
    // Each level resolves 9 bits above the 12-bit page offset, so mode 3 covers 39 address bits
    // and anything above is out of reach. Mode 6 would need a shift by 66, which is undefined for
    // 64 bits, and it covers the full address range anyway.
    if (mode < 6 && (addr >> (9 * mode + 12))) {
        return -4;
    }
    // The shift is both the position of the table index and the log2 of what one entry covers:
    // level 1 gives 12 (4 KiB), level 2 gives 21 (2 MiB), level 3 gives 30 (1 GiB).
    uint32_t shift = 9 * mode + 3;
    if (!amdvi_read_pte(as, (dte0 & AMDVI_ADDR_BITS) + ((addr >> shift) & 0x1FF) * 8, pte)) {
        return -4;
    }
    *page_size = 1ull << shift;
    uint32_t level = mode;
    // If this entry shares no permission with the levels above, no access below it can succeed, so
    // the walk stops. The result is 0 with the entry itself, whose span the caller can skip.
    if (!(perms & (*pte >> AMDVI_PERM_SHIFT))) {
        return 0;
    }
    perms &= *pte >> AMDVI_PERM_SHIFT;
    while (*pte & 1) {
        uint32_t next = (*pte >> 9) & 7;
        if (next == 0) {
            return 0;
        }
        // Level 7 marks a leaf with its own page size, encoded by the run of ones from address bit
        // 12 upwards. The lowest clear bit t gives a size of 2^(t+1): bit 12 clear means 8 KiB,
        // and bits 14:12 set with bit 15 clear means 64 KiB.
        if (next == 7) {
            uint64_t v = *pte | 0xFFF;
            if (v == UINT64_MAX) {
                return -5;  // no page size encoded: unusable
            }
            int t = __builtin_ctzll(~v);
            if (t + 1 >= 64) {
                return -5;
            }
            *page_size = 1ull << (t + 1);
            return 0;
        }
        // Each step has to go to a strictly lower level, which bounds the loop even if the guest's
        // tables point back at themselves. Skipping levels is allowed, for instance from 4
        // straight to 2.
        if (next >= level) {
            return -5;
        }
        uint32_t nshift = 9 * next + 3;
        if (!amdvi_read_pte(as, (*pte & AMDVI_ADDR_BITS) + ((addr >> nshift) & 0x1FF) * 8, pte)) {
            return -5;
        }
        *page_size = 1ull << nshift;
        if (!(perms & (*pte >> AMDVI_PERM_SHIFT))) {
            return 0;
        }
        perms &= *pte >> AMDVI_PERM_SHIFT;
        level = next;
    }
    return 0;
}

// Walks [start, last] of a device's page tables and tells all its
// notifiers what differs from the mappings they were told of (unmaps only
// when send_unmap).
static void amdvi_sync_shadow_page_table_range(AMDIOMMUAddressSpace *as, uint64_t dte0, hwaddr start,
                                               hwaddr last, bool send_unmap)
{
    for (hwaddr iova = start; iova <= last;) {
        uint64_t pte = 0, page_size = 0;
        int ret = amdvi_fetch_pte(as, iova, dte0, &pte, &page_size);
        // The root is unusable or the address lies beyond what the tables cover. Higher addresses
        // would fail in the same way, so the walk ends. A -5 concerns one entry only and is
        // stepped over without a message.
        if (ret == -4) {
            break;
        }
        uint64_t mask = page_size - 1;
        hwaddr block = iova & ~mask;
        if (ret == 0) {
            int perm = (int)((pte >> AMDVI_PERM_SHIFT) & 3);
            // Clearing the bits below the page size also removes the size encoding that level 7
            // leaves keep in their address field. The size is again inclusive, so a 4 KiB page has
            // 0xFFF.
            DMAMap target = {block, pte & AMDVI_ADDR_BITS & ~mask, mask, (uint32_t)perm};
            const DMAMap *mapped = iova_tree_find(as->iova_tree, &target);
            IommuEvent event = {};
            event.entry.target_as = &address_space_memory;
            if ((pte & 1) && perm) {
                // A mapping that was already announced in the same form is not sent again, so
                // repeated invalidations of an unchanged table stay silent.
                bool same = mapped && mapped->iova == target.iova && mapped->size == target.size &&
                            mapped->translated_addr == target.translated_addr && mapped->perm == target.perm;
                if (!same) {
                    if (mapped) {
                        error_report("Found conflicting translation. This could be due to an incorrect or "
                                     "missing invalidation command");
                        iova_tree_remove(as->iova_tree, target);
                    }
                    iova_tree_insert(as->iova_tree, &target);
                    event.type = IOMMU_NOTIFIER_MAP;
                    event.entry.iova = block;
                    event.entry.translated_addr = target.translated_addr;
                    event.entry.addr_mask = mask;
                    event.entry.perm = perm;
                    memory_region_notify_iommu(&as->iommu, 0, event);
                }
            } else if (send_unmap && mapped) {
                // The hole may be smaller than the mapping announced earlier, as when a 2 MiB page
                // has been replaced by a table with an empty first entry. The whole old mapping is
                // withdrawn then, and the walk goes on after its end.
                if (mapped->size > mask) {
                    block = mapped->iova;
                    mask = mapped->size;
                }
                // mapped points into the tree and is no longer valid once the node is removed, so
                // a copy is used.
                DMAMap gone = *mapped;
                iova_tree_remove(as->iova_tree, gone);
                event.type = IOMMU_NOTIFIER_UNMAP;
                event.entry.iova = block;
                event.entry.addr_mask = mask;
                event.entry.perm = IOMMU_NONE;
                memory_region_notify_iommu(&as->iommu, 0, event);
            }
        }
        // Stops before iova is advanced past the top. With last at UINT64_MAX, block + mask + 1
        // could become 0 and the loop would start over.
        if (block + mask < block || block + mask >= last) {
            break;
        }
        iova = block + mask + 1;
    }
}

// Maps a single 4 KiB page to itself with the given permission. The small size keeps the answer
// from reaching into neighbouring ranges with other rules, such as the interrupt window.
static IommuTranslation amdvi_identity(hwaddr addr, int perm)
{
    IommuTranslation r = {};
    r.target_as = &address_space_memory;
    r.iova = addr & ~0xFFFull;
    r.translated_addr = addr & ~0xFFFull;
    r.addr_mask = 0xFFF;
    r.perm = perm;
    return r;
}

// Entry point for each DMA lookup made through a device's translated view. It returns the page
// around addr and the permissions granted; an access that is refused gets IOMMU_NONE, not an error
// code.
static IommuTranslation amdvi_translate(IommuRegion *iommu, hwaddr addr, int flag, int iommu_idx)
{
    AMDIOMMUAddressSpace *as = (AMDIOMMUAddressSpace *)((char *)iommu - offsetof(AMDIOMMUAddressSpace, iommu));
    AMDIOMMUDevice *s = as->iommu_state;
    bool is_write = (flag & IOMMU_WO) != 0;
    uint16_t devid = amdvi_as_devid(as);

    if (!s->enabled) {
        return amdvi_identity(addr, IOMMU_RW);
    }
    // Addresses in the interrupt window are not looked up in the page tables. They pass unchanged
    // and for writing only, since an MSI is a write.
    if (addr >= AMDVI_INT_ADDR_FIRST && addr <= AMDVI_INT_ADDR_LAST) {
        return amdvi_identity(addr, IOMMU_WO);
    }
    // The default answer is no access over the whole address space. The paths below that find
    // nothing usable return it as it stands.
    IommuTranslation r = {};
    r.target_as = &address_space_memory;
    r.iova = addr;
    r.addr_mask = UINT64_MAX;
    r.perm = IOMMU_NONE;

    // Held over the lookup and the walk, so an invalidation waits until a translation based on the
    // old tables has been put in the cache, and then removes it.
    yavo_rec_mutex_lock(&s->lock);
    AMDVIIOTLBKey key = {addr >> 12, devid};
    AMDVIIOTLBEntry *e = (AMDVIIOTLBEntry *)g_hash_table_lookup(s->iotlb, &key);
    // A hit returns the cached permissions without comparing them with flag, so a write that hits
    // a read-only page comes back with perm 1 and no event is logged here.
    if (e) {
        trace_amdvi_iotlb_hit(devid, addr);
        r.iova = addr & ~e->page_mask;
        r.translated_addr = e->translated_addr;
        r.addr_mask = e->page_mask;
        r.perm = (int)e->perms;
        yavo_rec_mutex_unlock(&s->lock);
        return r;
    }
    uint64_t dte[4];
    int ret = amdvi_as_to_dte(as, dte);
    // With V clear the device is not under the IOMMU's control and its DMA passes through. The
    // results -1 and -3 skip the next block and leave the refusing default in r.
    if (ret == -2) {
        yavo_rec_mutex_unlock(&s->lock);
        return amdvi_identity(addr, IOMMU_RW);
    }
    if (ret == 0) {
        uint32_t mode = (dte[0] >> 9) & 7;
        int perm = (int)((dte[0] >> AMDVI_PERM_SHIFT) & 3);
        if (mode == 7) {
            trace_amdvi_mode_invalid(mode, addr);
        } else if (mode == 0) {
            // Mode 0 means no page tables: addresses stay as they are, but the permission bits of
            // the device table entry still apply. With no permission at all the result is not
            // cached.
            r = amdvi_identity(addr, perm);
            if (perm) {
                amdvi_update_iotlb(s, devid, addr >> 12, &r, (uint16_t)dte[1]);
            }
        } else {
            uint64_t pte, page_size = 0;
            int w = amdvi_fetch_pte(as, addr, dte[0], &pte, &page_size);
            int pte_perm = (int)((pte >> AMDVI_PERM_SHIFT) & 3);
            int need = is_write ? IOMMU_WO : IOMMU_RO;
            // The leaf must be present and must allow the requested direction. For address
            // 0x345678 in a 2 MiB page at 0x40000000 the answer is iova 0x200000, target
            // 0x40000000 and mask 0x1FFFFF, so the access lands at 0x40145678.
            if (w == 0 && (pte & 1) && (pte_perm & need) && page_size) {
                r.translated_addr = pte & AMDVI_ADDR_BITS & ~(page_size - 1);
                r.iova = addr & ~(page_size - 1);
                r.addr_mask = page_size - 1;
                r.perm = pte_perm;
                amdvi_update_iotlb(s, devid, addr >> 12, &r, (uint16_t)dte[1]);
            } else {
                trace_amdvi_page_fault(addr);
                // The flags tell the directions apart: a refused write is logged as 0x200A, a
                // refused read as 0x2009. Faults are not cached, so the next try walks the tables
                // again.
                amdvi_log_simple(s, (uint16_t)(AMDVI_EVENT_IOPF | 0x8 | (is_write ? 2 : 1)), as->devfn);
                amdvi_target_abort(s);
            }
        }
    }
    yavo_rec_mutex_unlock(&s->lock);
    trace_amdvi_translation_result(devid, addr, r.translated_addr);
    return r;
}

// ---------------------------------------------------------------------------
// Interrupt remapping

static int amdvi_int_remap_msi(AMDIOMMUDevice *s, MsiMessage *origin, MsiMessage *translated, uint16_t sid)
{
    // 0xFFFF stands for a missing source id. Such requests are looked up under the IOAPIC's device
    // id, the same one realize uses for the IOAPIC's address space.
    if (sid == 0xFFFF) {
        sid = AMDVI_IOAPIC_SB_DEVID;
    }
    trace_amdvi_ir_remap_msi_req(origin->address, origin->data, sid);
    // devtab_len is 0 from reset until the guest writes the device table base, so early interrupts
    // pass unchanged.
    if (!s || s->devtab_len == 0) {
        *translated = *origin;
        return 0;
    }
    uint64_t dte[4];
    if (!amdvi_get_dte(s, sid, dte)) {
        return -1;
    }
    // Bit 0 of the third quadword turns interrupt remapping on for this device. It is separate
    // from the V and TV bits that govern DMA.
    if (!(dte[2] & 1)) {
        *translated = *origin;
        return 0;
    }
    if (!x86_iommu_ir_supported(&s->parent_obj)) {
        trace_amdvi_err("Interrupt remapping is enabled in the guest but not in the host. Use intremap=on to "
                        "enable interrupt remapping in amd-iommu.");
        return -1;
    }
    if (origin->address < AMDVI_INT_ADDR_FIRST || origin->address + 4 > AMDVI_INT_ADDR_LAST + 1) {
        trace_amdvi_err("MSI is not from IOAPIC.");
        return -1;
    }
    // Bits 10:8 of the MSI data hold the delivery mode. Only fixed and lowest priority (0 and 1)
    // go on to the remap table; the others are refused or passed through here.
    uint32_t dm = (origin->data >> 8) & 7;
    switch (dm) {
    case 0:
    case 1:
        break;
    case 2:
        error_report("SMI is not supported!");
        return -1;
    case 3:
    case 6:
        error_report("unsupported delivery_mode");
        return -1;
    default: {
        // NMI, INIT and ExtINT pass only when the entry allows them.
        int bit = dm == 4 ? 58 : dm == 5 ? 56 : 57;
        if (!((dte[2] >> bit) & 1)) {
            trace_amdvi_ir_err("passthrough is not enabled");
            return -1;
        }
        // Bit 2 of an MSI address selects logical destination mode, which is not accepted for the
        // interrupts passed through here.
        if (origin->address & 4) {
            trace_amdvi_ir_err("invalid dest_mode");
            return -1;
        }
        *translated = *origin;
        return 0;
    }
    }
    // The field has four values: 0 aborts, 1 forwards the message unchanged, 2 goes on to the
    // remap table and 3 is reserved.
    uint32_t intctl = (dte[2] >> 60) & 3;
    trace_amdvi_ir_intctl(intctl);
    if (intctl == 0) {
        trace_amdvi_ir_target_abort("int_ctl abort");
        return -3;
    }
    if (intctl == 1) {
        *translated = *origin;
        return 0;
    }
    if (intctl == 3) {
        trace_amdvi_ir_err("int_ctl reserved");
        return -1;
    }
    uint64_t root = dte[2] & 0x000FFFFFFFFFFFC0ull;
    // The low 11 bits of the MSI data choose one of up to 2048 table entries. Entries take 16
    // bytes in the ga_enabled format and 4 bytes otherwise, so index 0x25 is at offset 0x250 or
    // 0x94.
    uint32_t index = origin->data & 0x7FF;
    X86IOMMUInterrupt irq = {};
    if (s->ga_enabled) {
        uint64_t irte[2];
        if (address_space_read(&address_space_memory, root + index * 16ull, MEMTXATTRS_UNSPECIFIED, irte, 16) !=
            MEMTX_OK) {
            trace_amdvi_ir_err("failed to get irte_ga");
            return -2;
        }
        uint64_t lo = GUINT64_FROM_LE(irte[0]), hi = GUINT64_FROM_LE(irte[1]);
        trace_amdvi_ir_irte_ga_val(hi, lo);
        if (!(lo & 1)) {
            trace_amdvi_ir_target_abort("RemapEn is disabled");
            return -3;
        }
        if (lo & (1u << 7)) {
            warn_report_once("guest mode is not zero");
            return -1;
        }
        // The type field is bits 4:2 and its upper two bits must be zero. What is read from it
        // further down can therefore only be 0 or 1, as in the accepted incoming messages.
        if (lo & (3u << 3)) {
            warn_report_once("reserved int_type is set");
            return -1;
        }
        irq.delivery_mode = (lo >> 2) & 7;
        irq.redir_hint = (lo >> 5) & 1;
        irq.dest_mode = (lo >> 6) & 1;
        irq.vector = (uint8_t)hi;
        // With xten the destination has 32 bits, the upper 8 of them taken from the top of the
        // second quadword. Without it just the low 8 bits count, and whatever the guest left in
        // the others is ignored.
        irq.dest = s->xten ? (uint32_t)(((lo >> 8) & 0xFFFFFF) | (((hi >> 56) & 0xFF) << 24))
                           : (uint32_t)((lo >> 8) & 0xFF);
    } else {
        uint32_t irte;
        if (address_space_read(&address_space_memory, root + index * 4ull, MEMTXATTRS_UNSPECIFIED, &irte, 4) !=
            MEMTX_OK) {
            trace_amdvi_ir_err("failed to get irte");
            return -2;
        }
        irte = GUINT32_FROM_LE(irte);
        trace_amdvi_ir_irte_val(irte);
        if (!(irte & 1)) {
            trace_amdvi_ir_target_abort("RemapEn is disabled");
            return -3;
        }
        if (irte & (1u << 7)) {
            warn_report_once("guest mode is not zero");
            return -1;
        }
        if (irte & (3u << 3)) {
            warn_report_once("reserved int_type");
            return -1;
        }
        // Worked example: 0x00310201 has the enable bit set, delivery mode 0, destination 2 and
        // vector 0x31.
        irq.delivery_mode = (irte >> 2) & 7;
        irq.redir_hint = (irte >> 5) & 1;
        irq.dest_mode = (irte >> 6) & 1;
        irq.dest = (irte >> 8) & 0xFF;
        irq.vector = (uint8_t)(irte >> 16);
    }
    irq.trigger_mode = 0;
    x86_iommu_irq_to_msi_message(&irq, translated);
    trace_amdvi_ir_remap_msi(origin->address, origin->data, translated->address, translated->data);
    return 0;
}

static int amdvi_int_remap(X86IOMMUDevice *iommu, MsiMessage *src, MsiMessage *dst, uint16_t sid)
{
    return amdvi_int_remap_msi(AMD_IOMMU_DEVICE(iommu), src, dst, sid);
}

static MemAccessResult amdvi_mem_ir_read(void *opaque, hwaddr addr, uint64_t *data, unsigned size,
                                         MemAccessAttrs attrs)
{
    return MEMTX_OK;
}

static MemAccessResult amdvi_mem_ir_write(void *opaque, hwaddr addr, uint64_t value, unsigned size,
                                          MemAccessAttrs attrs)
{
    AMDIOMMUDevice *s = (AMDIOMMUDevice *)opaque;
    // The handler gets an offset into the window, so the full MSI address is rebuilt first: offset
    // 0x1000 becomes 0xFEE01000.
    MsiMessage from = {AMDVI_INT_ADDR_FIRST + addr, (uint32_t)value};
    MsiMessage to = {};
    // A write without attributes carries no requester id and is treated as coming from the IOAPIC.
    uint16_t sid = (attrs.bits & MEMATTR_UNSPECIFIED) ? AMDVI_IOAPIC_SB_DEVID : mem_attrs_requester_id(attrs.bits);
    // On failure the interrupt is dropped and the writer sees a bus error. The warning is printed
    // once, so a guest that keeps failing can't flood the log.
    if (amdvi_int_remap_msi(s, &from, &to, sid) < 0) {
        warn_report_once("failed to remap interrupt from devid 0x%x", sid);
        return MEMTX_ERROR;
    }
    apic_send_msi(&to);
    return MEMTX_OK;
}

// Accepts aligned 4-byte accesses only, the size of an MSI data write.
static const MemoryRegionAccessOps amdvi_ir_ops = {
    .read_with_attrs = amdvi_mem_ir_read,
    .write_with_attrs = amdvi_mem_ir_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
    .impl = {4, 4, false},
};

// ---------------------------------------------------------------------------
// Commands

static void amdvi_illegal(AMDIOMMUDevice *s, uint32_t opcode)
{
    // The opcode goes into the low bits of the code, so a malformed command 3 is logged as 0x5003.
    amdvi_log_simple(s, (uint16_t)(AMDVI_EVENT_ILLEGAL_COMMAND_ERROR | (opcode & 0xF)), 0);
}

// Mask of bits lo to hi, both included: bits(3, 11) is 0xFF8. An hi of 63 is handled apart because
// shifting a 64-bit value by 64 is undefined.
static uint64_t bits(int lo, int hi)
{
    return (hi >= 63 ? UINT64_MAX : ((1ull << (hi + 1)) - 1)) & ~((1ull << lo) - 1);
}

// Visits just the address spaces with a registered notifier; the list is kept by
// amdvi_iommu_notify_flag_changed.
static void amdvi_sync_all(AMDIOMMUDevice *s)
{
    for (AMDIOMMUAddressSpace *as = s->notifiers_list; as; as = as->next_notifier) {
        amdvi_address_space_sync(as);
    }
}

// Reacts to a changed device table entry by choosing the device's memory view again. Without
// dma_remap the translated view is never enabled, so there is nothing to do.
static void amdvi_devtab_inval(AMDIOMMUDevice *s, uint16_t devid)
{
    if (!s->dma_remap) {
        return;
    }
    AMDIOMMUAddressSpace *as = nullptr;
    GHashTableIter it;
    gpointer value;
    g_hash_table_iter_init(&it, s->address_spaces);
    // A linear search is needed because the table is keyed by bus object, while the command names
    // a device by number.
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        if (amdvi_as_devid((AMDIOMMUAddressSpace *)value) == devid) {
            as = (AMDIOMMUAddressSpace *)value;
        }
    }
    if (!as) {
        return;
    }
    uint64_t dte[4];
    int ret = amdvi_as_to_dte(as, dte);
    uint32_t mode = (dte[0] >> 9) & 7;
    bool want;
    if (ret == -2) {
        want = false;
    } else if (ret < 0) {
        want = true;  // unusable entries fail every access
    } else {
        // Mode 0 is an identity mapping, which the direct view already provides without a lookup
        // for each access.
        want = mode != 0;
    }
    // The notifiers are brought up to date before the view is switched, so they are synced while
    // the old view is still in place.
    if (want != as->addr_translation) {
        as->addr_translation = want;
        amdvi_address_space_sync(as);
        amdvi_switch_address_space(as);
    } else if (ret == -1 || ret == -3) {
        amdvi_address_space_sync(as);
    }
}

// Runs one 16-byte command, given as two quadwords in host order. The opcode is in the top four
// bits of the first. The masks tested in each case are bits that must be zero, and a violation is
// logged as an illegal command.
static void amdvi_exec_command(AMDIOMMUDevice *s, uint64_t cmd0, uint64_t cmd1)
{
    uint32_t opcode = (uint32_t)(cmd0 >> 60);
    switch (opcode) {
    case 1: {  // completion wait
        if (cmd0 & bits(52, 59)) {
            amdvi_illegal(s, opcode);
        }
        // The store address is bits 51:3, so it is always 8-byte aligned; the bits below it hold
        // the flags tested next.
        hwaddr addr = cmd0 & 0x000FFFFFFFFFFFF8ull;
        // The store comes before the interrupt, so a guest woken by the interrupt already finds
        // the value in memory. It uses unspecified attributes and may hit device registers, these
        // included.
        if (cmd0 & 1) {
            uint64_t data = GUINT64_TO_LE(cmd1);
            if (address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &data, 8) != MEMTX_OK) {
                trace_amdvi_completion_wait_fail(addr);
            }
        }
        if (cmd0 & 2) {
            amdvi_assign_orq(s, AMDVI_MMIO_STATUS, AMDVI_STATUS_COMP_INT);
            amdvi_generate_msi_interrupt(s);
        }
        trace_amdvi_completion_wait(addr, cmd1);
        break;
    }
    case 2:  // invalidate device table entry
        if ((cmd0 & bits(16, 59)) || cmd1) {
            amdvi_illegal(s, opcode);
            break;
        }
        trace_amdvi_devtab_inval((uint16_t)cmd0);
        amdvi_devtab_inval(s, (uint16_t)cmd0);
        break;
    case 3: {  // invalidate IOMMU pages
        if ((cmd0 & (bits(20, 31) | bits(48, 59))) || (cmd1 & bits(3, 11))) {
            amdvi_illegal(s, opcode);
        }
        uint16_t domid = (uint16_t)(cmd0 >> 32);
        yavo_rec_mutex_lock(&s->lock);
        // The cache drops everything that belongs to the domain, whatever range the command names.
        // The range below matters for the notifiers only.
        g_hash_table_foreach_remove(s->iotlb, amdvi_iotlb_remove_by_domid, &domid);
        yavo_rec_mutex_unlock(&s->lock);
        // The command's range: one page, or with S the size the address
        // encodes (2^52 bytes from 0 when it encodes none).
        hwaddr start = cmd1 & ~0xFFFull, size = 4096;
        if (cmd1 & 1) {
            // The size is encoded as in a level 7 leaf. For cmd1 0x207001 bits 14:12 are set and
            // bit 15 is clear, so t is 15 and the range is 64 KiB from 0x200000.
            uint64_t v = cmd1 | 0xFFF;
            int t = v == UINT64_MAX ? 64 : __builtin_ctzll(~v);
            if (t <= 50) {
                size = 1ull << (t + 1);
                start = cmd1 & ~(size - 1);
            } else {
                start = 0;
                size = 1ull << 52;
            }
        }
        for (AMDIOMMUAddressSpace *as = s->notifiers_list; as; as = as->next_notifier) {
            uint64_t dte[4];
            // Address spaces without map notifiers are synced whatever their domain. For the
            // others the device table is read to find the domain, so tables of unrelated devices
            // are not walked.
            if (!(as->notifier_flags & IOMMU_NOTIFIER_MAP)) {
                amdvi_address_space_sync(as);
            } else if (!amdvi_as_to_dte(as, dte) && (uint16_t)dte[1] == domid) {
                amdvi_sync_shadow_page_table_range(as, dte[0], start, start + size - 1, true);
            }
        }
        trace_amdvi_pages_inval(domid);
        break;
    }
    case 4: {  // invalidate IOTLB pages
        if (cmd1 & ((1ull << 1) | (1ull << 3) | bits(6, 11))) {
            amdvi_illegal(s, opcode);
            break;
        }
        uint16_t devid = (uint16_t)cmd0;
        yavo_rec_mutex_lock(&s->lock);
        // With S set all cached pages of the device go, whatever the address says. Otherwise one
        // key is removed, which covers a single 4 KiB frame.
        if (cmd1 & 1) {
            g_hash_table_foreach_remove(s->iotlb, amdvi_iotlb_remove_by_devid, &devid);
        } else {
            AMDVIIOTLBKey key = {cmd1 >> 12, devid};
            g_hash_table_remove(s->iotlb, &key);
        }
        yavo_rec_mutex_unlock(&s->lock);
        trace_amdvi_iotlb_inval(devid);
        break;
    }
    case 5:  // invalidate interrupt table
        if ((cmd0 & bits(16, 59)) || cmd1) {
            amdvi_illegal(s, opcode);
            break;
        }
        // Interrupt entries are read from guest memory on each use and not kept here, so only
        // outside holders of remapped routes have to be told.
        x86_iommu_iec_notify_all(&s->parent_obj, true, 0, 0);
        trace_amdvi_intr_inval();
        break;
    case 6:  // prefetch IOMMU pages
        if ((cmd0 & (bits(16, 23) | bits(52, 59))) || (cmd1 & ((1ull << 1) | (1ull << 3) | bits(5, 11)))) {
            amdvi_illegal(s, opcode);
        }
        trace_amdvi_prefetch_pages();
        break;
    case 7:  // complete PPR request
        if ((cmd0 & (bits(16, 31) | bits(52, 59))) || (cmd1 & (bits(0, 1) | bits(3, 31) | bits(48, 63)))) {
            amdvi_illegal(s, opcode);
        }
        trace_amdvi_ppr_exec();
        break;
    case 8:  // invalidate all
        if ((cmd0 & bits(0, 59)) || cmd1) {
            amdvi_illegal(s, opcode);
        }
        // Each kind of cached state is dropped: interrupt routes first, then the translation
        // cache, then the mappings that notifiers hold. The cache is emptied under the lock, and
        // the lock is released before the notifiers are called.
        x86_iommu_iec_notify_all(&s->parent_obj, true, 0, 0);
        yavo_rec_mutex_lock(&s->lock);
        g_hash_table_remove_all(s->iotlb);
        yavo_rec_mutex_unlock(&s->lock);
        amdvi_sync_all(s);
        trace_amdvi_all_inval();
        break;
    default:
        trace_amdvi_unhandled_command(opcode);
        amdvi_illegal(s, opcode);
        break;
    }
}

// Executes commands from head to tail on the thread that wrote the register, so they are finished
// when that write returns. It is called after each change of control, head or tail, and does
// nothing when the ring is empty.
static void amdvi_cmdbuf_run(AMDIOMMUDevice *s)
{
    if (!s->cmdbuf_enabled) {
        trace_amdvi_command_error(amdvi_readq(s, AMDVI_MMIO_CONTROL));
        return;
    }
    // A buffer whose length was never set holds no command; a completion
    // store that reaches these registers does not start a second walk.
    if (s->cmdbuf_len == 0 || s->in_cmdbuf) {
        return;
    }
    s->in_cmdbuf = true;
    uint64_t size = s->cmdbuf_len * 16;
    // The fields are read again on each turn because a command's own store can change them.
    // Clearing the enable bit that way ends the walk after the current command.
    while (s->cmdbuf_head != s->cmdbuf_tail && s->cmdbuf_enabled) {
        trace_amdvi_command_exec(s->cmdbuf_head, s->cmdbuf_tail, s->cmdbuf);
        uint64_t cmd[2];
        if (address_space_read(&address_space_memory, s->cmdbuf + s->cmdbuf_head, MEMTXATTRS_UNSPECIFIED, cmd,
                               16) != MEMTX_OK) {
            trace_amdvi_command_read_fail(s->cmdbuf, s->cmdbuf_head);
            amdvi_log_simple(s, AMDVI_EVENT_COMMAND_HW_ERROR, 0);
            amdvi_target_abort(s);
        } else {
            amdvi_exec_command(s, GUINT64_FROM_LE(cmd[0]), GUINT64_FROM_LE(cmd[1]));
        }
        // The head moves on even if the command could not be read, otherwise the loop would retry
        // the same slot forever. In a ring of 256 commands a head of 4080 becomes 4096 and wraps
        // to 0.
        s->cmdbuf_head += 16;
        if (s->cmdbuf_head >= size) {
            s->cmdbuf_head = 0;
        }
        amdvi_writeq_raw(s, AMDVI_MMIO_COMMAND_HEAD, s->cmdbuf_head);
        // The length may have changed during the command. If the tail no longer lies inside the
        // ring the head could never meet it, so the walk stops.
        size = s->cmdbuf_len * 16;
        if (size == 0 || s->cmdbuf_tail >= size) {
            break;
        }
    }
    s->in_cmdbuf = false;
}

// ---------------------------------------------------------------------------
// Registers

static const char *amdvi_reg_name(hwaddr a)
{
    switch (a) {
    case AMDVI_MMIO_DEVICE_TABLE: return "MMIO_DEVICE_TABLE";
    case AMDVI_MMIO_COMMAND_BASE: return "MMIO_COMMAND_BASE";
    case AMDVI_MMIO_EVENT_BASE: return "MMIO_EVENT_BASE";
    case AMDVI_MMIO_CONTROL: return "MMIO_CONTROL";
    case AMDVI_MMIO_EXCL_BASE: return "MMIO_EXCL_BASE";
    case AMDVI_MMIO_EXCL_LIMIT: return "MMIO_EXCL_LIMIT";
    case AMDVI_MMIO_EXT_FEATURES: return "MMIO_EXT_FEATURES";
    case AMDVI_MMIO_PPR_BASE: return "MMIO_PPR_BASE";
    case AMDVI_MMIO_XT_GEN_INTR: return "MMIO_XT_GEN_INTR";
    case AMDVI_MMIO_COMMAND_HEAD: return "MMIO_COMMAND_HEAD";
    case AMDVI_MMIO_COMMAND_TAIL: return "MMIO_COMMAND_TAIL";
    case AMDVI_MMIO_EVENT_HEAD: return "MMIO_EVENT_HEAD";
    case AMDVI_MMIO_EVENT_TAIL: return "MMIO_EVENT_TAIL";
    case AMDVI_MMIO_STATUS: return "MMIO_STATUS";
    case AMDVI_MMIO_PPR_HEAD: return "MMIO_PPR_HEAD";
    case AMDVI_MMIO_PPR_TAIL: return "MMIO_PPR_TAIL";
    default: return "UNHANDLED";
    }
}

static uint64_t amdvi_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    AMDIOMMUDevice *s = (AMDIOMMUDevice *)opaque;
    // The whole access has to fit, not just its first byte, because the bytes are copied straight
    // from the array.
    if (addr + size > AMDVI_MMIO_SIZE) {
        trace_amdvi_mmio_read_invalid(AMDVI_MMIO_SIZE, addr, size);
        return UINT64_MAX;
    }
    trace_amdvi_mmio_read(amdvi_reg_name(addr & ~7ull), addr, size, addr & ~7ull);
    uint64_t v = 0;
    switch (size) {
    case 2:
    case 4:
    case 8:
        memcpy(&v, &s->mmior[addr], size);
        return GUINT64_FROM_LE(v);
    default:
        return UINT64_MAX;
    }
}

// Merges a guest write into the register bytes under the two masks, for the accessed bytes only.
// Decoding the new value into device fields is left to the caller.
static void amdvi_mmio_reg_write(AMDIOMMUDevice *s, unsigned size, uint64_t val, hwaddr addr)
{
    uint64_t ro = 0, w1c = 0, old = 0;
    memcpy(&ro, &s->romask[addr], size);
    memcpy(&w1c, &s->w1cmask[addr], size);
    memcpy(&old, &s->mmior[addr], size);
    ro = GUINT64_FROM_LE(ro);
    w1c = GUINT64_FROM_LE(w1c);
    old = GUINT64_FROM_LE(old);
    // Read-only bits keep their old value, write-1-to-clear bits fall where val has a 1, and the
    // rest take val. For the status register with 0x1A stored, writing 0x02 clears bit 1 and
    // leaves 0x18.
    uint64_t nv = ((old & (ro | w1c)) | (val & ~ro)) & ~(val & w1c);
    nv = GUINT64_TO_LE(nv);
    memcpy(&s->mmior[addr], &nv, size);
}

// Decodes the control register into flags. The command buffer and event log run only if their own
// bit and the global enable are both set, so clearing the global bit stops both.
static void amdvi_handle_control_write(AMDIOMMUDevice *s)
{
    uint64_t control = amdvi_readq(s, AMDVI_MMIO_CONTROL);
    s->enabled = control & 1;
    s->evtlog_intr = (control >> 3) & 1;
    s->completion_wait_intr = (control >> 4) & 1;
    s->ga_enabled = (control >> 17) & 1;
    s->xten = (control >> 50) & 1;
    s->intcapxten = (control >> 51) & 1;
    s->cmdbuf_enabled = s->enabled && ((control >> 12) & 1);
    s->evtlog_enabled = s->enabled && ((control >> 2) & 1);
    // The RUN bits mirror the two enables. They are written raw because they are read-only to the
    // guest.
    uint64_t status = amdvi_readq(s, AMDVI_MMIO_STATUS) & ~(AMDVI_STATUS_CMDBUF_RUN | AMDVI_STATUS_EVT_RUN);
    if (s->cmdbuf_enabled) status |= AMDVI_STATUS_CMDBUF_RUN;
    if (s->evtlog_enabled) status |= AMDVI_STATUS_EVT_RUN;
    amdvi_writeq_raw(s, AMDVI_MMIO_STATUS, status);
    trace_amdvi_control_status(control);
    // Commands may have been queued while the buffer was off; they start now without a new tail
    // write.
    amdvi_cmdbuf_run(s);
}

// Works in two steps: the bytes are stored under the masks, then the register is read back whole
// and decoded. Reading back lets a partial write be combined with the bytes that were there
// before.
static void amdvi_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    AMDIOMMUDevice *s = (AMDIOMMUDevice *)opaque;
    if (addr + size > AMDVI_MMIO_SIZE) {
        trace_amdvi_mmio_write("error: addr outside region: max ", AMDVI_MMIO_SIZE, size, val, 0);
        return;
    }
    hwaddr reg = addr & ~7ull;
    trace_amdvi_mmio_write(amdvi_reg_name(reg), addr, size, val, addr & 7);
    if (size == 2 || size == 4 || size == 8) {
        switch (reg) {
        case AMDVI_MMIO_EXCL_BASE:
        case AMDVI_MMIO_EXT_FEATURES:
            break;
        default:
            if (strcmp(amdvi_reg_name(reg), "UNHANDLED") != 0) {
                amdvi_mmio_reg_write(s, size, val, addr);
            }
            break;
        }
    }
    // A guest may write a 64-bit base register as two 4-byte halves. The low half is just stored,
    // and the write at offset 4 triggers the decoding, so a half-updated base is not used.
    bool full = (addr & 7) || size == 8;
    switch (reg) {
    case AMDVI_MMIO_DEVICE_TABLE:
        if (full) {
            uint64_t v = amdvi_readq(s, reg);
            s->devtab = v & AMDVI_ADDR_BITS;
            // The size field counts 4 KiB pages minus one, each with room for 128 entries of 32
            // bytes: 0 gives 128 devices and 0x1FF gives all 65536.
            s->devtab_len = ((v & 0x1FF) + 1) * 128;
        }
        break;
    case AMDVI_MMIO_COMMAND_BASE:
        if (full) {
            uint64_t v = amdvi_readq(s, reg);
            s->cmdbuf = v & AMDVI_ADDR_BITS;
            // The field is a log2 of the number of commands: 8 means 256 commands, or 4096 bytes.
            // The length is thus a power of two, which the masking of head and tail relies on.
            s->cmdbuf_len = 1ull << ((v >> 56) & 0xF);
            s->cmdbuf_head = s->cmdbuf_tail = 0;
        }
        break;
    case AMDVI_MMIO_EVENT_BASE:
        // The log is not moved while an event interrupt is pending; the guest has to clear that
        // bit first. A new base also empties the log and resets both pointer registers.
        if (!(amdvi_readq(s, AMDVI_MMIO_STATUS) & AMDVI_STATUS_EVT_INT)) {
            uint64_t v = amdvi_readq(s, reg);
            s->evtlog = v & AMDVI_ADDR_BITS;
            s->evtlog_len = 1u << ((v >> 56) & 0xF);
            s->evtlog_head = s->evtlog_tail = 0;
            amdvi_writeq_raw(s, AMDVI_MMIO_EVENT_HEAD, 0);
            amdvi_writeq_raw(s, AMDVI_MMIO_EVENT_TAIL, 0);
        }
        break;
    case AMDVI_MMIO_CONTROL:
        amdvi_handle_control_write(s);
        break;
    case AMDVI_MMIO_EXCL_LIMIT:
        s->excl_limit = (amdvi_readq(s, reg) & AMDVI_ADDR_BITS) | 0xFFF;
        break;
    case AMDVI_MMIO_PPR_BASE: {
        uint64_t v = amdvi_readq(s, reg);
        s->ppr_log = v & AMDVI_ADDR_BITS;
        s->pprlog_len = 1u << ((v >> 56) & 0xF);
        break;
    }
    case AMDVI_MMIO_COMMAND_HEAD:
        // 0x7FFF0 keeps the offset aligned to 16-byte slots and below the largest ring of 0x80000
        // bytes. The second mask keeps it inside the configured ring, so the loop in
        // amdvi_cmdbuf_run is sure to meet the tail.
        s->cmdbuf_head = (uint32_t)(amdvi_readq(s, reg) & 0x7FFF0 & (s->cmdbuf_len * 16 - 1));
        amdvi_cmdbuf_run(s);
        break;
    case AMDVI_MMIO_COMMAND_TAIL:
        s->cmdbuf_tail = (uint32_t)(amdvi_readq(s, reg) & 0x7FFF0 & (s->cmdbuf_len * 16 - 1));
        amdvi_cmdbuf_run(s);
        break;
    case AMDVI_MMIO_EVENT_HEAD:
        s->evtlog_head = (uint32_t)(amdvi_readq(s, reg) & 0x7FFF0);
        break;
    case AMDVI_MMIO_EVENT_TAIL:
        s->evtlog_tail = (uint32_t)(amdvi_readq(s, reg) & 0x7FFF0);
        break;
    case AMDVI_MMIO_PPR_HEAD:
        s->pprlog_head = (uint32_t)(amdvi_readq(s, reg) & 0x7FFF0);
        break;
    case AMDVI_MMIO_PPR_TAIL:
        s->pprlog_tail = (uint32_t)(amdvi_readq(s, reg) & 0x7FFF0);
        break;
    default:
        break;
    }
}

static const MemoryRegionAccessOps amdvi_mem_ops = {
    .read = amdvi_mmio_read,
    .write = amdvi_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 8, false, nullptr},
    .impl = {1, 8, false},
};

// ---------------------------------------------------------------------------
// Reset, realize, saved state

static void amdvi_init(AMDIOMMUDevice *s)
{
    yavo_rec_mutex_lock(&s->lock);
    g_hash_table_remove_all(s->iotlb);
    yavo_rec_mutex_unlock(&s->lock);
    s->devtab_len = 0;
    s->cmdbuf_len = 0;
    s->cmdbuf_head = s->cmdbuf_tail = 0;
    s->evtlog_head = s->evtlog_tail = 0;
    s->enabled = s->cmdbuf_enabled = s->evtlog_enabled = false;
    s->evtlog_intr = s->completion_wait_intr = s->ga_enabled = false;
    s->xten = s->intcapxten = false;
    s->in_cmdbuf = false;
    // The masks are cleared before the two calls below set theirs. In the other order the
    // read-only and write-1-to-clear bits would be lost.
    memset(s->mmior, 0, sizeof(s->mmior));
    memset(s->romask, 0, sizeof(s->romask));
    memset(s->w1cmask, 0, sizeof(s->w1cmask));
    amdvi_set_quad(s, AMDVI_MMIO_EXT_FEATURES, amdvi_extended_feature_register(s), ~0x10ull, 0);
    amdvi_set_quad(s, AMDVI_MMIO_STATUS, 0, 0x98, 0x67);
}

// The register state is cleared first, so that the notifiers and views are updated for a disabled
// IOMMU. The address spaces themselves survive, since devices keep pointers to them.
static void amdvi_sysbus_reset(DeviceState *dev)
{
    AMDIOMMUDevice *s = AMD_IOMMU_DEVICE(dev);
    if (s->pci) {
        msi_reset(&s->pci->dev);
    }
    amdvi_init(s);
    GHashTableIter it;
    gpointer value;
    for (AMDIOMMUAddressSpace *as = s->notifiers_list; as; as = as->next_notifier) {
        amdvi_address_space_sync(as);
    }
    g_hash_table_iter_init(&it, s->address_spaces);
    while (g_hash_table_iter_next(&it, nullptr, &value)) {
        AMDIOMMUAddressSpace *as = (AMDIOMMUAddressSpace *)value;
        as->addr_translation = false;
        amdvi_switch_address_space(as);
    }
}

// Builds the configuration space through which the guest finds the IOMMU. Each step that fails has
// already filled errp, so returning is enough.
static void amdvi_pci_realize(PCIDevice *pdev, Error **errp)
{
    AMDIOMMUPCIFunction *s = AMD_IOMMU_PCI(pdev);
    int ret = pci_add_capability(pdev, 0x0F, 0, 24, errp);
    if (ret < 0) return;
    s->capab_offset = (uint32_t)ret;
    if (pci_add_capability(pdev, 0x05, 0, 4, errp) < 0) return;
    if (pci_add_capability(pdev, 0x08, 0, 4, errp) < 0) return;
    if (msi_init(pdev, 0, 1, true, false, errp) < 0) return;
    pdev->config[0x09] = 0;
    uint8_t *cap = pdev->config + s->capab_offset;
    pci_set_long(cap + 0x00, 0x1F03000F);
    // Tells the guest where the register block is; realize maps it at this same address.
    pci_set_long(cap + 0x04, (uint32_t)AMDVI_BASE_ADDR);
    pci_set_long(cap + 0x08, 0);
    pci_set_long(cap + 0x0C, 0xFF000000);
    pci_set_long(cap + 0x10, 0x00182840);
    // The block is read-only.
    memset(pdev->wmask + s->capab_offset, 0, 24);
}

// The default for the class. It blocks migration until realize is given a named PCI function and
// installs the migratable description.
static const SavedStateDescription vmstate_amdvi_unmigratable = {
    .name = "amd-iommu",
    .not_migratable = true,
};

static bool amdvi_xt_needed(void *opaque)
{
    return true;
}

// Saves a member under its own name with its size taken from the struct. The type still has to
// match the member's width: cmdbuf_len is a uint64 while evtlog_len is a uint32.
#define AMDVI_F(field, type) \
    vmstate_field(#field, offsetof(AMDIOMMUDevice, field), sizeof(((AMDIOMMUDevice *)0)->field), &vmstate_info_##type)

static const SavedStateField amdvi_xt_fields[] = {
    AMDVI_F(xten, bool),
    AMDVI_F(intcapxten, bool),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_amdvi_xt = {
    .name = "amd-iommu-xt",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = amdvi_xt_needed,
    .fields = amdvi_xt_fields,
};

static const SavedStateDescription *const amdvi_subsections[] = {&vmstate_amdvi_xt, nullptr};

// Checks values that come from the migration stream and did not pass through the register
// decoding.
static int amdvi_post_load(void *opaque, int version_id)
{
    AMDIOMMUDevice *s = (AMDIOMMUDevice *)opaque;
    // Keep the rings inside what their registers can say.
    if (s->cmdbuf_len > (1u << 15)) s->cmdbuf_len = 1u << 15;
    if (s->evtlog_len > (1u << 15)) s->evtlog_len = 1u << 15;
    if (s->cmdbuf_len) {
        // Brings the offset into the ring and onto a slot boundary. With 256 commands the mask is
        // 0xFF0, so 0x1238 becomes 0x230. An unaligned head would step past the tail without ever
        // being equal to it.
        s->cmdbuf_head &= (uint32_t)(s->cmdbuf_len * 16 - 1) & ~0xFu;
        s->cmdbuf_tail &= (uint32_t)(s->cmdbuf_len * 16 - 1) & ~0xFu;
    }
    // Not part of the stream, and no walk is in progress on the destination.
    s->in_cmdbuf = false;
    return 0;
}

// The register bytes and their masks are saved next to the decoded fields, so nothing has to be
// decoded again after loading. A change to this list changes the stream format and needs a
// matching change of version.
static const SavedStateField amdvi_fields[] = {
    AMDVI_F(enabled, bool),
    AMDVI_F(ga_enabled, bool),
    AMDVI_F(reserved, uint8),
    AMDVI_F(cmdbuf_enabled, bool),
    AMDVI_F(completion_wait_intr, bool),
    AMDVI_F(evtlog_enabled, bool),
    AMDVI_F(evtlog_intr, bool),
    AMDVI_F(devtab, uint64),
    AMDVI_F(devtab_len, uint64),
    AMDVI_F(cmdbuf, uint64),
    AMDVI_F(cmdbuf_len, uint64),
    AMDVI_F(cmdbuf_head, uint32),
    AMDVI_F(cmdbuf_tail, uint32),
    AMDVI_F(evtlog, uint64),
    AMDVI_F(evtlog_len, uint32),
    AMDVI_F(evtlog_head, uint32),
    AMDVI_F(evtlog_tail, uint32),
    AMDVI_F(ppr_log, uint64),
    AMDVI_F(pprlog_len, uint32),
    AMDVI_F(pprlog_head, uint32),
    AMDVI_F(pprlog_tail, uint32),
    vmstate_field("mmior", offsetof(AMDIOMMUDevice, mmior), 1, &vmstate_info_uint8, VMS_ARRAY, 0, AMDVI_MMIO_SIZE),
    vmstate_field("romask", offsetof(AMDIOMMUDevice, romask), 1, &vmstate_info_uint8, VMS_ARRAY, 0,
                  AMDVI_MMIO_SIZE),
    vmstate_field("w1cmask", offsetof(AMDIOMMUDevice, w1cmask), 1, &vmstate_info_uint8, VMS_ARRAY, 0,
                  AMDVI_MMIO_SIZE),
    vmstate_end_of_fields(),
};

// The highest priority makes this state load ahead of devices with a lower one, whose own loading
// may already need translations.
static const SavedStateDescription vmstate_amdvi_migratable = {
    .name = "amd-iommu",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = MIG_PRI_MAX,
    .post_load = amdvi_post_load,
    .fields = amdvi_fields,
    .subsections = amdvi_subsections,
};

// Finds or creates the PCI function, then builds tables, regions and the IOAPIC's address space in
// that order. The checks that can fail come first, so an error leaves no lock, table or region
// behind.
static void amdvi_sysbus_realize(DeviceState *dev, Error **errp)
{
    AMDIOMMUDevice *s = AMD_IOMMU_DEVICE(dev);
    Object *machine = ydev_get_machine();
    // The code below needs the PC machine's PCI bus and IOAPIC address space, so other machine
    // types are refused.
    if (!object_dynamic_cast(machine, TYPE_PC_MACHINE)) {
        error_setg(errp, "Machine-type '%s' not supported by IOMMU", MACHINE_GET_CLASS(machine)->name);
        return;
    }
    PcMachine *pcms = PC_MACHINE(machine);
    X86Machine *x86ms = X86_MACHINE(machine);
    if (s->pci_id) {
        PCIDevice *pdev = nullptr;
        if (pci_ydev_find_device(s->pci_id, &pdev) < 0 || !pdev) {
            error_setg(errp, "Cannot find PCI device '%s'", s->pci_id);
            return;
        }
        // The id comes from the user and may name a device of another type, which must not be cast
        // to the PCI function type.
        if (!object_dynamic_cast(OBJECT(pdev), TYPE_AMD_IOMMU_PCI)) {
            error_setg(errp, "Device '%s' must be an AMDVI-PCI device type", s->pci_id);
            return;
        }
        s->pci = AMD_IOMMU_PCI(pdev);
        // With a named PCI function the IOMMU can be migrated.
        DEVICE_GET_CLASS(dev)->vmsd = &vmstate_amdvi_migratable;
    } else {
        PCIDevice *pdev = pci_new(-1, TYPE_AMD_IOMMU_PCI);
        if (!pci_realize_and_unref(pdev, pcms->pcibus, errp)) {
            return;
        }
        s->pci = AMD_IOMMU_PCI(pdev);
    }
    yavo_rec_mutex_init(&s->lock);
    s->iotlb = g_hash_table_new_full(amdvi_iotlb_hash, amdvi_iotlb_equal, g_free, g_free);
    s->address_spaces = g_hash_table_new_full(amdvi_as_hash, amdvi_as_equal, g_free, g_free);
    memory_region_init_io(&s->mr_mmio, OBJECT(s), &amdvi_mem_ops, s, "amdvi-mmio", AMDVI_MMIO_SIZE);
    memory_region_add_subregion(get_system_memory(), AMDVI_BASE_ADDR, &s->mr_mmio);
    // mr_sys is the direct view shared by all devices: system memory at priority 0, with the
    // interrupt window above it at priority 1 so that MSI writes reach the remapper.
    memory_region_init(&s->mr_sys, OBJECT(s), "amdvi-sys", UINT64_MAX);
    memory_region_init_alias(&s->mr_nodma, OBJECT(s), "amdvi-nodma", get_system_memory(), 0,
                             memory_region_size(get_system_memory()));
    memory_region_add_subregion_overlap(&s->mr_sys, 0, &s->mr_nodma, 0);
    memory_region_init_io(&s->mr_ir, OBJECT(s), &amdvi_ir_ops, s, "amdvi-ir",
                          AMDVI_INT_ADDR_LAST - AMDVI_INT_ADDR_FIRST + 1);
    memory_region_add_subregion_overlap(&s->mr_sys, AMDVI_INT_ADDR_FIRST, &s->mr_ir, 1);
    // Needs the hash table, mr_sys and mr_ir from above. The IOAPIC gets an address space like a
    // PCI device does, so its interrupt writes pass through the remapping window.
    x86ms->ioapic_as = &amdvi_find_as(s, pcms->pcibus, AMDVI_IOAPIC_SB_DEVID)->as;
    ioapic_as = x86ms->ioapic_as;
    pci_setup_iommu(pcms->pcibus, &amdvi_iommu_ops, s);
    amdvi_init(s);
}

// Called when the set of notifiers on a device's region changes. It keeps the list that
// invalidations walk: the address space joins when its first notifier comes and leaves when the
// last one goes.
static int amdvi_iommu_notify_flag_changed(IommuRegion *iommu, int old, int new_flags, Error **errp)
{
    AMDIOMMUAddressSpace *as = (AMDIOMMUAddressSpace *)((char *)iommu - offsetof(AMDIOMMUAddressSpace, iommu));
    AMDIOMMUDevice *s = as->iommu_state;
    // Map notifiers depend on the translated view being switched on, which happens only with
    // dma_remap. Returning before the flags are stored leaves the old state as it was.
    if ((new_flags & IOMMU_NOTIFIER_MAP) && !s->dma_remap) {
        error_setg(errp, "device %02x.%02x.%x requires dma-remap=1", pci_bus_num(as->bus), as->devfn >> 3,
                   as->devfn & 7);
        return -ENOTSUP;
    }
    as->notifier_flags = new_flags;
    if (old == IOMMU_NOTIFIER_NONE) {
        as->next_notifier = s->notifiers_list;
        s->notifiers_list = as;
    } else if (new_flags == IOMMU_NOTIFIER_NONE) {
        // Walking pointers to the links lets the head of the list be removed in the same way as
        // any other element.
        for (AMDIOMMUAddressSpace **p = &s->notifiers_list; *p; p = &(*p)->next_notifier) {
            if (*p == as) {
                *p = as->next_notifier;
                as->next_notifier = nullptr;
                break;
            }
        }
    }
    return 0;
}

// A new map notifier: whatever it held is unmapped, then every mapping
// of the device's tables is announced.
static void amdvi_iommu_replay(IommuRegion *iommu, IommuEventNotifier *n)
{
    AMDIOMMUAddressSpace *as = (AMDIOMMUAddressSpace *)((char *)iommu - offsetof(AMDIOMMUAddressSpace, iommu));
    uint64_t dte[4];
    if (!(n->notifier_flags & IOMMU_NOTIFIER_MAP) || amdvi_as_to_dte(as, dte)) {
        return;
    }
    amdvi_address_space_unmap(as, n);
    // No unmaps are asked for here, because the call above has just withdrawn what lay in the
    // notifier's range.
    amdvi_sync_shadow_page_table_range(as, dte[0], 0, UINT64_MAX, false);
}

// xtsup only changes the feature register the guest reads, pci-id decides whether the device can
// be migrated, and dma-remap is needed for the translated view and for map notifiers.
static const DeviceProperty amdvi_properties[] = {
    DEFINE_PROP_BOOL("xtsup", AMDIOMMUDevice, xtsup, false),
    DEFINE_PROP_STRING("pci-id", AMDIOMMUDevice, pci_id),
    DEFINE_PROP_BOOL("dma-remap", AMDIOMMUDevice, dma_remap, false),
};

// Hooks the device into the generic x86 IOMMU class, which supplies dma_translation and the
// interrupt remapping setting used above. Hotplug is off, as realize changes machine-wide state
// such as the IOAPIC's address space.
static void amdvi_sysbus_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    X86IOMMUDeviceClass *x86_class = X86_IOMMU_DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, amdvi_sysbus_reset);
    dc->vmsd = &vmstate_amdvi_unmigratable;
    dc->hotpluggable = false;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    dc->desc = "AMD IOMMU (AMD-Vi) DMA Remapping device";
    device_class_set_props(dc, amdvi_properties);
    x86_class->realize = amdvi_sysbus_realize;
    x86_class->int_remap = amdvi_int_remap;
}

static void amdvi_pci_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = amdvi_pci_realize;
    k->vendor_id = 0x1022;
    k->device_id = 0x1419;
    k->class_id = 0x0806;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    dc->desc = "AMD IOMMU (AMD-Vi) DMA Remapping device";
}

// These three callbacks are how the memory core reaches the translator: one per lookup, one when
// notifiers change and one when a new notifier wants the existing mappings.
static void amdvi_iommu_memory_region_class_init(ObjectClass *klass, void *data)
{
    IommuRegionClass *imrc = (IommuRegionClass *)klass;
    imrc->translate = amdvi_translate;
    imrc->notify_flag_changed = amdvi_iommu_notify_flag_changed;
    imrc->replay = amdvi_iommu_replay;
}

// The empty entry ends the list.
static const InterfaceRef amdvi_pci_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {nullptr}};

static const TypeDescriptor amdvi_sysbus_info = {
    .name = TYPE_AMD_IOMMU_DEVICE,
    .parent = TYPE_X86_IOMMU_DEVICE,
    .instance_size = sizeof(AMDIOMMUDevice),
    .class_init = amdvi_sysbus_class_init,
};

static const TypeDescriptor amdvi_pci_info = {
    .name = TYPE_AMD_IOMMU_PCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(AMDIOMMUPCIFunction),
    .class_init = amdvi_pci_class_init,
    .interfaces = amdvi_pci_interfaces,
};

static const TypeDescriptor amdvi_iommu_memory_region_info = {
    .name = TYPE_AMD_IOMMU_MEMORY_REGION,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_size = sizeof(IommuRegionClass),
    .class_init = amdvi_iommu_memory_region_class_init,
};

// Realize creates the PCI function by type name and each address space creates a memory region by
// type name, so all three types have to be registered before a device is realized.
static void amdvi_register_types(void)
{
    type_register_static(&amdvi_pci_info);
    type_register_static(&amdvi_sysbus_info);
    type_register_static(&amdvi_iommu_memory_region_info);
}

type_init(amdvi_register_types)
