// "virtio-iommu-device": a paravirtual IOMMU for the devices of one PCI
// bus. The guest groups endpoints (requester ids) into domains and gives
// each domain mappings from device addresses to guest physical addresses
// through attach, detach, map, unmap and probe requests; translation
// faults go to the event queue. Every device behind the bus gets its own
// address space: either straight to system memory (bypass) or through an
// IOMMU region whose translate hook applies its domain's mappings.
// "virtio-iommu-pci" is the PCI proxy.
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "hw/core/resettable.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/pci/pci.h"
#include "hw/virtio/virtio-internal.h"
#include "hw/virtio/virtio-iommu.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-vmstate.h"
#include "migration/yavo-file.h"
#include "system/dma.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/module.h"
#include "util/notify.h"
#include "util/range.h"
#include "util/reserved-region.h"
#include "util/thread.h"
#include "util/timer.h"
#include "yapi/yapi-types-virtio.h"

// This name serves three times: as the QOM type that carries the translate, replay and flag hooks,
// as the type passed to memory_region_init_iommu, and as the prefix of the region names built in
// virtio_iommu_find_add_as.
#define TYPE_VIRTIO_IOMMU_MEMORY_REGION "virtio-iommu-memory-region"

// Listener kinds beyond the unmap events the memory API itself knows.
#define VIOMMU_NOTIFIER_MAP 2
// Kept as a separate bit so that virtio_iommu_notify_flag_changed can recognise a listener asking
// for it and refuse the registration.
#define VIOMMU_NOTIFIER_DEVIOTLB_UNMAP 4

// These are bit numbers, not masks: virtio_iommu_device_realize shifts 1ull by them to build the
// offered set, and virtio_iommu_set_config passes one to virtio_vdev_has_feature.
enum {
    VIRTIO_IOMMU_F_INPUT_RANGE = 0,
    VIRTIO_IOMMU_F_DOMAIN_RANGE = 1,
    VIRTIO_IOMMU_F_MAP_UNMAP = 2,
    VIRTIO_IOMMU_F_BYPASS = 3,
    VIRTIO_IOMMU_F_PROBE = 4,
    VIRTIO_IOMMU_F_MMIO = 5,
    VIRTIO_IOMMU_F_BYPASS_CONFIG = 6,
};

// The values double as indexes into viommu_req_len, so a new request type needs a length entry
// there and a wider range check in virtio_iommu_handle_command before the table is indexed.
enum {
    VIRTIO_IOMMU_T_ATTACH = 1,
    VIRTIO_IOMMU_T_DETACH = 2,
    VIRTIO_IOMMU_T_MAP = 3,
    VIRTIO_IOMMU_T_UNMAP = 4,
    VIRTIO_IOMMU_T_PROBE = 5,
};

#define VIRTIO_IOMMU_ATTACH_F_BYPASS 1
#define VIRTIO_IOMMU_MAP_F_READ 1
#define VIRTIO_IOMMU_MAP_F_WRITE 2
#define VIRTIO_IOMMU_MAP_F_MMIO 4
// The three flags fill the low bits without a gap (1 + 2 + 4 = 7). That is why the comparison
// flags > MASK in map and load catches any unknown bit.
#define VIRTIO_IOMMU_MAP_F_MASK 7
#define VIRTIO_IOMMU_FAULT_F_READ 1
#define VIRTIO_IOMMU_FAULT_F_WRITE 2
#define VIRTIO_IOMMU_FAULT_F_ADDRESS 0x100
// This size is announced to the guest as probe_size and is also the length of the probe answer in
// front of its status tail. Both must stay equal, or the driver would look for the status at the
// wrong offset.
#define VIRTIO_IOMMU_PROBE_SIZE 512
#define VIRTIO_IOMMU_PROBE_T_RESV_MEM 1
// A reserved-memory property takes 24 bytes, a 4-byte head and 20 bytes of payload, so 21 of them
// use 504 of the 512 bytes. virtio_iommu_probe relies on this bound to stay inside its buffer.
#define VIRTIO_IOMMU_MAX_RESV_PROPS (VIRTIO_IOMMU_PROBE_SIZE / 24)  // 21
// Used for both queues. The request queue's size is also the number of requests handled in one go
// before the handler yields to batch_timer.
#define VIOMMU_QUEUE_SIZE 256

// Bytes of the request, head included, per request type.
static const size_t viommu_req_len[] = {0, 20, 20, 36, 28, 72};

// Key of a domain's mapping tree. low must not exceed high, since interval_cmp gives no consistent
// order for inverted intervals. Inclusive ends let an interval reach UINT64_MAX, which an
// exclusive end could not express.
typedef struct VirtioIommuInterval {
    uint64_t low, high;  // inclusive
} VirtioIommuInterval;

// Value of a domain's mapping tree. phys_addr belongs to the interval's low end, and addresses
// further in are reached by adding the distance from low.
typedef struct VirtioIommuMapping {
    uint64_t phys_addr;
    uint32_t flags;
} VirtioIommuMapping;

struct VirtioIommuEndpoint;

// A domain lives as long as it has endpoints: attach creates it on first use, and it is removed
// when the last endpoint leaves. The domain owns its mapping tree but not the endpoints in its
// list, which belong to the device's endpoint tree.
typedef struct VirtioIommuDomain {
    uint32_t id;
    // Set when the domain is created and not changed afterwards. An attach that asks for the other
    // mode is refused, and map and unmap requests are rejected for a bypass domain.
    bool bypass;
    // Maps VirtioIommuInterval to VirtioIommuMapping and frees both on removal. Intervals in one
    // tree do not overlap; map and load each look for an overlap before they insert.
    GTree *mappings;
    GList *endpoints;  // VirtioIommuEndpoint *, newest first
} VirtioIommuDomain;

// Created at the first attach or during load, and keyed by requester id. It is linked both ways
// with its domain, so domain and the domain's endpoints list have to change together.
typedef struct VirtioIommuEndpoint {
    uint32_t id;
    // Null while the endpoint is detached. The device then follows the global config.bypass
    // instead of a domain's mode.
    VirtioIommuDomain *domain;
    IommuRegion *iommu_mr;
} VirtioIommuEndpoint;

// The memory API hands the hooks an IommuRegion pointer. parent_obj must stay the first member,
// because region_sdev casts that pointer straight back to this type to reach sdev.
typedef struct VirtioIommuRegion {
    IommuRegion parent_obj;
    struct IOMMUDevice *sdev;
} VirtioIommuRegion;

// Per-function state, created once by virtio_iommu_find_add_as for a bus and devfn. root is the
// container behind as and holds two overlapping children, iommu_mr and bypass_mr;
// virtio_iommu_switch_address_space decides which of them is enabled.
typedef struct IOMMUDevice {
    VirtIOIOMMU *viommu;
    PCIBus *bus;
    int devfn;
    VirtioIommuRegion iommu_mr;
    GuestAddressSpace as;
    MemoryRegion root;
    MemoryRegion bypass_mr;
    GList *resv_regions;      // ReservedRegion *, in address order
    GList *host_resv_ranges;  // Range *
} IOMMUDevice;

// One entry per PCI bus, kept in as_by_busptr under the bus pointer. A slot of pbdev stays null
// until an address space has been requested for that devfn.
typedef struct IOMMUPciBus {
    PCIBus *bus;
    IOMMUDevice *pbdev[PCI_DEVFN_MAX];
} IOMMUPciBus;

// The load and store helpers go through memcpy because fields sit at arbitrary offsets in byte
// buffers, where a direct wide access could be misaligned. They also convert between host order
// and the little-endian layout of requests, events and config space.
static inline uint32_t ld32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return GUINT32_FROM_LE(v);
}
static inline uint64_t ld64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return GUINT64_FROM_LE(v);
}
static inline void st16(uint8_t *p, uint16_t v)
{
    v = GUINT16_TO_LE(v);
    memcpy(p, &v, 2);
}
static inline void st32(uint8_t *p, uint32_t v)
{
    v = GUINT32_TO_LE(v);
    memcpy(p, &v, 4);
}
static inline void st64(uint8_t *p, uint64_t v)
{
    v = GUINT64_TO_LE(v);
    memcpy(p, &v, 8);
}

// Closed intervals: overlapping ones compare equal, so a lookup with a key
// finds any mapping that overlaps it.
static gint interval_cmp(gconstpointer a, gconstpointer b, gpointer user)
{
    (void)user;
    const VirtioIommuInterval *x = (const VirtioIommuInterval *)a;
    const VirtioIommuInterval *y = (const VirtioIommuInterval *)b;
    // With [0x1000,0x1fff] in the tree, a key of [0x1800,0x27ff] passes both tests and counts as
    // equal, while [0x2000,0x2fff] sorts after it. Translation uses the one-address key
    // [addr,addr] to find the interval that contains addr.
    if (x->high < y->low) return -1;
    if (y->high < x->low) return 1;
    return 0;
}

// Orders ids packed into pointers. The result comes from comparisons rather than a subtraction,
// because 0xffffffff - 0 read as a signed int is -1 and would sort the largest id first.
static gint int_cmp(gconstpointer a, gconstpointer b, gpointer user)
{
    (void)user;
    uint32_t x = GPOINTER_TO_UINT(a), y = GPOINTER_TO_UINT(b);
    return x < y ? -1 : x > y;
}

// Builds the requester id from the current bus number on each call, since the guest assigns bus
// numbers and they can differ from those at creation. Bus 1 with devfn 8 gives 0x0108.
static uint16_t iommu_sid(const IOMMUDevice *sdev)
{
    return PCI_BUILD_BDF(pci_bus_num(sdev->bus), sdev->devfn);
}

// The mutex has to be recursive. Request handlers hold it while they attach or detach, and that
// path reaches virtio_iommu_device_bypassed, which takes it again on the same thread.
static inline void viommu_lock(VirtIOIOMMU *s) { yavo_rec_mutex_lock(&s->mutex); }
static inline void viommu_unlock(VirtIOIOMMU *s) { yavo_rec_mutex_unlock(&s->mutex); }

// ---------------------------------------------------------------------------
// Address spaces

static bool virtio_iommu_device_bypassed(IOMMUDevice *sdev)
{
    VirtIOIOMMU *s = sdev->viommu;
    bool bypassed;
    viommu_lock(s);
    // The endpoint tree is null once unrealize has destroyed it; the device then counts as having
    // no endpoint and takes the global bypass setting.
    VirtioIommuEndpoint *ep =
        s->endpoints ? (VirtioIommuEndpoint *)g_tree_lookup(s->endpoints, GUINT_TO_POINTER(iommu_sid(sdev)))
                     : nullptr;
    // A domain's own mode overrides the global one. An unknown endpoint and a known but detached
    // one are treated alike here.
    if (!ep || !ep->domain) {
        bypassed = s->config.bypass;
    } else {
        bypassed = ep->domain->bypass;
    }
    viommu_unlock(s);
    return bypassed;
}

// Brings a function's address space in line with its current bypass state. Call it after the
// domain link or config.bypass has changed, because it reads both afresh and takes no target state
// as an argument.
static void virtio_iommu_switch_address_space(IOMMUDevice *sdev)
{
    bool use_remapping = !virtio_iommu_device_bypassed(sdev);
    if (use_remapping) {
        // The old child is disabled before the new one is enabled. Both cover the same addresses
        // at the same priority, so they should not be visible together.
        memory_region_set_enabled(&sdev->bypass_mr, false);
        memory_region_set_enabled(&sdev->iommu_mr.parent_obj.parent_obj, true);
    } else {
        memory_region_set_enabled(&sdev->iommu_mr.parent_obj.parent_obj, false);
        memory_region_set_enabled(&sdev->bypass_mr, true);
    }
}

static void virtio_iommu_switch_address_space_all(VirtIOIOMMU *s)
{
    // Without the bus table no address space has been handed out, so there is nothing to switch.
    if (!s->as_by_busptr) return;
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, s->as_by_busptr);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
        IOMMUPciBus *bus = (IOMMUPciBus *)value;
        for (int i = 0; i < PCI_DEVFN_MAX; i++) {
            if (bus->pbdev[i]) virtio_iommu_switch_address_space(bus->pbdev[i]);
        }
    }
}

// Rebuilds the list from its two sources, the host's ranges and the regions set as properties.
// Entries are fresh copies owned by resv_regions, so freeing the list leaves host_resv_ranges and
// the property array untouched.
static void rebuild_resv_regions(IOMMUDevice *sdev)
{
    VirtIOIOMMU *s = sdev->viommu;
    g_list_free_full(sdev->resv_regions, g_free);
    sdev->resv_regions = nullptr;
    for (GList *l = sdev->host_resv_ranges; l; l = l->next) {
        ReservedRegion *reg = g_new0(ReservedRegion, 1);
        reg->range = *(Range *)l->data;
        reg->type = VIRTIO_IOMMU_RESV_MEM_T_RESERVED;
        sdev->resv_regions = resv_region_list_insert(sdev->resv_regions, reg);
    }
    for (uint32_t i = 0; i < s->nr_prop_resv_regions; i++) {
        ReservedRegion *reg = g_new0(ReservedRegion, 1);
        *reg = s->prop_resv_regions[i];
        sdev->resv_regions = resv_region_list_insert(sdev->resv_regions, reg);
    }
}

// Shared by all instances, so that two regions with the same devfn on different buses still get
// different names.
static int mr_counter;

// PCI hook that returns the address space a function's DMA goes through. The first call for a bus
// and devfn builds it and later calls return the same one, so the result stays stable for the
// caller.
static GuestAddressSpace *virtio_iommu_find_add_as(PCIBus *bus, void *opaque, int devfn)
{
    VirtIOIOMMU *s = (VirtIOIOMMU *)opaque;
    // The table is keyed by bus pointer rather than by number, because a bus may not have its
    // final number yet when its devices ask for an address space.
    IOMMUPciBus *sbus = (IOMMUPciBus *)g_hash_table_lookup(s->as_by_busptr, bus);
    if (!sbus) {
        sbus = g_new0(IOMMUPciBus, 1);
        sbus->bus = bus;
        g_hash_table_insert(s->as_by_busptr, bus, sbus);
    }
    IOMMUDevice *sdev = sbus->pbdev[devfn];
    if (!sdev) {
        char *name = g_strdup_printf("%s-%d-%d", TYPE_VIRTIO_IOMMU_MEMORY_REGION, mr_counter++, devfn);
        sdev = g_new0(IOMMUDevice, 1);
        sbus->pbdev[devfn] = sdev;
        sdev->viommu = s;
        sdev->bus = bus;
        sdev->devfn = devfn;
        memory_region_init(&sdev->root, OBJECT(s), name, UINT64_MAX);
        address_space_init(&sdev->as, &sdev->root, TYPE_VIRTIO_IOMMU);
        // Needs sdev->viommu, assigned above, to reach the configured regions.
        rebuild_resv_regions(sdev);
        memory_region_init_alias(&sdev->bypass_mr, OBJECT(s), "system", get_system_memory(), 0,
                                 memory_region_size(get_system_memory()));
        memory_region_init_iommu(&sdev->iommu_mr, sizeof(sdev->iommu_mr), TYPE_VIRTIO_IOMMU_MEMORY_REGION,
                                 OBJECT(s), name, UINT64_MAX);
        // The translate and replay hooks get from the region to its function through this pointer,
        // so it is set before the region is placed in root and enabled.
        sdev->iommu_mr.sdev = sdev;
        memory_region_add_subregion_overlap(&sdev->root, 0, &sdev->iommu_mr.parent_obj.parent_obj, 0);
        memory_region_add_subregion_overlap(&sdev->root, 0, &sdev->bypass_mr, 0);
        // Selects the starting view. With no endpoint attached yet, this follows config.bypass.
        virtio_iommu_switch_address_space(sdev);
        g_free(name);
    }
    return &sdev->as;
}

// Turns a requester id from the guest into the IOMMU region of that function, or null if no such
// function has an address space. For 0x0108 it looks for bus 1 and then slot 8 of pbdev.
static IommuRegion *virtio_iommu_mr(VirtIOIOMMU *s, uint32_t sid)
{
    uint8_t bus_n = (uint8_t)(sid >> 8);
    // Endpoint ids are 32 bits wide, but a requester id has 16. Without this test the narrowing to
    // bus_n would make 0x10008 name the same function as 0x0008.
    if (sid > 0xffff) return nullptr;
    IOMMUPciBus *sbus = s->iommu_pcibus_by_bus_num[bus_n];
    if (!sbus) {
        GHashTableIter iter;
        gpointer value;
        // On a cache miss the buses are searched by their current number and the hit is stored.
        // The cache is cleared on system reset, so numbers are resolved anew afterwards.
        g_hash_table_iter_init(&iter, s->as_by_busptr);
        while (g_hash_table_iter_next(&iter, nullptr, &value)) {
            IOMMUPciBus *b = (IOMMUPciBus *)value;
            if (pci_bus_num(b->bus) == bus_n) {
                s->iommu_pcibus_by_bus_num[bus_n] = b;
                sbus = b;
                break;
            }
        }
        if (!sbus) return nullptr;
    }
    IOMMUDevice *sdev = sbus->pbdev[sid & 0xff];
    return sdev ? &sdev->iommu_mr.parent_obj : nullptr;
}

static IOMMUDevice *region_sdev(IommuRegion *mr) { return ((VirtioIommuRegion *)mr)->sdev; }

// Sends [start, end] as naturally aligned power-of-two blocks; the whole
// 64-bit space is one event with an all-ones mask.
static void viommu_send_blocks(IommuRegion *mr, int type, uint64_t start, uint64_t end, uint64_t phys,
                               int perm)
{
    IommuEvent event = {};
    event.type = type;
    event.entry.target_as = &address_space_memory;
    event.entry.perm = perm;
    // The full space is 2^64 bytes, a size that does not fit in 64 bits, so it is sent as a single
    // event instead of being split.
    if (end - start == UINT64_MAX) {
        event.entry.iova = start;
        event.entry.translated_addr = phys;
        event.entry.addr_mask = UINT64_MAX;
        memory_region_notify_iommu(mr, 0, event);
        return;
    }
    for (;;) {
        // Each round takes the largest block that both the alignment of start and the remaining
        // length allow. [0x1000,0x3fff] becomes 0x1000 with mask 0xfff, then 0x2000 with mask
        // 0x1fff.
        uint64_t mask = dma_aligned_pow2_mask(start, end, 64);
        event.entry.iova = start;
        event.entry.translated_addr = phys;
        event.entry.addr_mask = mask;
        memory_region_notify_iommu(mr, 0, event);
        // The end test comes before the advance: for a range ending at UINT64_MAX, start would
        // otherwise wrap to 0 and the loop would go on.
        if (end - start == mask) break;  // the last block reached end
        start += mask + 1;
        // Unmap events carry no target, so their translated address stays at 0.
        if (type != IOMMU_NOTIFIER_UNMAP) phys += mask + 1;
    }
}

// Tells the region's listeners about a new mapping. Nothing is sent when no listener asked for map
// events, for MMIO mappings, or for mappings that grant neither read nor write.
static void virtio_iommu_notify_map(IommuRegion *mr, uint64_t start, uint64_t end, uint64_t phys,
                                    uint32_t flags)
{
    if (!(mr->iommu_notify_flags & VIOMMU_NOTIFIER_MAP)) return;
    if (flags & VIRTIO_IOMMU_MAP_F_MMIO) return;
    int perm = (flags & VIRTIO_IOMMU_MAP_F_READ ? IOMMU_RO : 0) | (flags & VIRTIO_IOMMU_MAP_F_WRITE ? IOMMU_WO : 0);
    if (!perm) return;
    viommu_send_blocks(mr, VIOMMU_NOTIFIER_MAP, start, end, phys, perm);
}

static void virtio_iommu_notify_unmap(IommuRegion *mr, uint64_t start, uint64_t end)
{
    if (!(mr->iommu_notify_flags & IOMMU_NOTIFIER_UNMAP)) return;
    viommu_send_blocks(mr, IOMMU_NOTIFIER_UNMAP, start, end, 0, IOMMU_NONE);
}

// Arguments for notify_each, which walks all mappings of a domain for one region: map selects
// whether they are announced or withdrawn.
struct NotifyCtx {
    IommuRegion *mr;
    bool map;
};

static gboolean notify_each(gpointer key, gpointer value, gpointer data)
{
    auto *ctx = (NotifyCtx *)data;
    auto *iv = (VirtioIommuInterval *)key;
    auto *m = (VirtioIommuMapping *)value;
    if (ctx->map) {
        virtio_iommu_notify_map(ctx->mr, iv->low, iv->high, m->phys_addr, m->flags);
    } else {
        virtio_iommu_notify_unmap(ctx->mr, iv->low, iv->high);
    }
    // Returning FALSE keeps g_tree_foreach going; TRUE would end the walk after the first mapping.
    return FALSE;
}

// ---------------------------------------------------------------------------
// Domains and endpoints

static void virtio_iommu_detach_endpoint_from_domain(VirtioIommuEndpoint *ep)
{
    VirtioIommuDomain *domain = ep->domain;
    if (!domain) return;
    // Listeners have to drop what they hold for this domain while the link to its mappings still
    // exists. The mappings themselves stay, since other endpoints may share the domain.
    if (ep->iommu_mr) {
        NotifyCtx ctx = {ep->iommu_mr, false};
        g_tree_foreach(domain->mappings, notify_each, &ctx);
    }
    domain->endpoints = g_list_remove(domain->endpoints, ep);
    // Cleared before the switch below, which then sees a detached endpoint and falls back to
    // config.bypass.
    ep->domain = nullptr;
    if (ep->iommu_mr) virtio_iommu_switch_address_space(region_sdev(ep->iommu_mr));
}

// Value destructor of the endpoint tree. Detaching first takes the endpoint off its domain's list,
// which would otherwise keep a pointer to freed memory.
static void virtio_iommu_put_endpoint(gpointer data)
{
    VirtioIommuEndpoint *ep = (VirtioIommuEndpoint *)data;
    if (ep->domain) virtio_iommu_detach_endpoint_from_domain(ep);
    g_free(ep);
}

// Value destructor of the domain tree. Each detach removes the list head, so the loop ends with an
// empty list. The endpoints themselves survive with a null domain. The mapping tree goes last
// because the detach still walks it to send unmap events.
static void virtio_iommu_put_domain(gpointer data)
{
    VirtioIommuDomain *domain = (VirtioIommuDomain *)data;
    while (domain->endpoints) {
        virtio_iommu_detach_endpoint_from_domain((VirtioIommuEndpoint *)domain->endpoints->data);
    }
    g_tree_destroy(domain->mappings);
    g_free(domain);
}

static GTree *new_mapping_tree(void)
{
    return g_tree_new_full(interval_cmp, nullptr, g_free, g_free);
}

// Finds a domain or creates it, and returns null when it exists with the other bypass mode. A
// newly created domain is empty, so the caller is expected to add an endpoint to it straight away.
static VirtioIommuDomain *virtio_iommu_get_domain(VirtIOIOMMU *s, uint32_t id, bool bypass)
{
    VirtioIommuDomain *domain = (VirtioIommuDomain *)g_tree_lookup(s->domains, GUINT_TO_POINTER(id));
    if (domain) return domain->bypass == bypass ? domain : nullptr;
    domain = g_new0(VirtioIommuDomain, 1);
    domain->id = id;
    domain->bypass = bypass;
    domain->mappings = new_mapping_tree();
    g_tree_insert(s->domains, GUINT_TO_POINTER(id), domain);
    return domain;
}

// Finds an endpoint or creates it, but only for a requester id that has an IOMMU region. That
// gives endpoints made here a non-null iommu_mr, which the notify calls in map and unmap
// dereference without a test.
static VirtioIommuEndpoint *virtio_iommu_get_endpoint(VirtIOIOMMU *s, uint32_t id)
{
    VirtioIommuEndpoint *ep = (VirtioIommuEndpoint *)g_tree_lookup(s->endpoints, GUINT_TO_POINTER(id));
    if (ep) return ep;
    IommuRegion *mr = virtio_iommu_mr(s, id);
    if (!mr) return nullptr;
    ep = g_new0(VirtioIommuEndpoint, 1);
    ep->id = id;
    ep->iommu_mr = mr;
    g_tree_insert(s->endpoints, GUINT_TO_POINTER(id), ep);
    return ep;
}

// Removing the tree entry runs virtio_iommu_put_domain and frees the domain, so callers must not
// use their pointer after this call.
static void drop_domain_if_empty(VirtIOIOMMU *s, VirtioIommuDomain *domain)
{
    if (domain && !domain->endpoints) g_tree_remove(s->domains, GUINT_TO_POINTER(domain->id));
}

// Moves an endpoint into a domain, leaving its old one first. An unknown flag or endpoint id is
// rejected before any existing attachment is touched.
static int virtio_iommu_attach(VirtIOIOMMU *s, const uint8_t *req)
{
    uint32_t domain_id = ld32(req + 4), ep_id = ld32(req + 8), flags = ld32(req + 12);
    if (flags & ~VIRTIO_IOMMU_ATTACH_F_BYPASS) return VIRTIO_IOMMU_S_INVAL;
    VirtioIommuEndpoint *ep = virtio_iommu_get_endpoint(s, ep_id);
    if (!ep) return VIRTIO_IOMMU_S_NOENT;
    if (ep->domain) {
        VirtioIommuDomain *old = ep->domain;
        virtio_iommu_detach_endpoint_from_domain(ep);
        // The old domain may vanish here, before the new one is looked up. If endpoint 8 is alone
        // in domain 5 and attaches to 5 again, it ends up in a new domain 5 without the earlier
        // mappings.
        drop_domain_if_empty(s, old);
    }
    VirtioIommuDomain *domain = virtio_iommu_get_domain(s, domain_id, flags & VIRTIO_IOMMU_ATTACH_F_BYPASS);
    if (!domain) return VIRTIO_IOMMU_S_INVAL;  // exists with the other bypass mode
    domain->endpoints = g_list_prepend(domain->endpoints, ep);
    ep->domain = domain;
    // Now that the link is in place, the switch picks up the new domain's mode.
    virtio_iommu_switch_address_space(region_sdev(ep->iommu_mr));
    // The domain may already have mappings made for other endpoints, so this region's listeners
    // get them replayed as map events.
    NotifyCtx ctx = {ep->iommu_mr, true};
    g_tree_foreach(domain->mappings, notify_each, &ctx);
    return VIRTIO_IOMMU_S_OK;
}

// Undoes an attach and also forgets the endpoint, so a later access from it is handled as an
// unknown requester until it is attached again. The request must name the domain the endpoint is
// actually in.
static int virtio_iommu_detach(VirtIOIOMMU *s, const uint8_t *req)
{
    uint32_t domain_id = ld32(req + 4), ep_id = ld32(req + 8);
    VirtioIommuEndpoint *ep = (VirtioIommuEndpoint *)g_tree_lookup(s->endpoints, GUINT_TO_POINTER(ep_id));
    if (!ep) return VIRTIO_IOMMU_S_NOENT;
    VirtioIommuDomain *domain = ep->domain;
    if (!domain || domain->id != domain_id) return VIRTIO_IOMMU_S_INVAL;
    virtio_iommu_detach_endpoint_from_domain(ep);
    // Runs after the endpoint has left the list, since the domain is dropped only when that list
    // is empty.
    drop_domain_if_empty(s, domain);
    g_tree_remove(s->endpoints, GUINT_TO_POINTER(ep_id));
    return VIRTIO_IOMMU_S_OK;
}

// Adds one mapping to a domain and announces it to the regions of all its endpoints. The domain
// must exist already, which means that some endpoint has been attached to it.
static int virtio_iommu_map(VirtIOIOMMU *s, const uint8_t *req)
{
    uint32_t domain_id = ld32(req + 4), flags = ld32(req + 32);
    uint64_t virt_start = ld64(req + 8), virt_end = ld64(req + 16), phys_start = ld64(req + 24);
    if (flags > VIRTIO_IOMMU_MAP_F_MASK) return VIRTIO_IOMMU_S_INVAL;
    // An inverted interval would break the tree's ordering.
    if (virt_start > virt_end) return VIRTIO_IOMMU_S_INVAL;
    VirtioIommuDomain *domain = (VirtioIommuDomain *)g_tree_lookup(s->domains, GUINT_TO_POINTER(domain_id));
    if (!domain) return VIRTIO_IOMMU_S_NOENT;
    if (domain->bypass) return VIRTIO_IOMMU_S_INVAL;
    VirtioIommuInterval key = {virt_start, virt_end};
    // The lookup matches any overlap, not just an identical interval. With [0x1000,0x1fff] mapped,
    // a request for [0x1800,0x27ff] is refused, while [0x2000,0x2fff] is accepted.
    if (g_tree_lookup(domain->mappings, &key)) return VIRTIO_IOMMU_S_INVAL;
    VirtioIommuInterval *iv = g_new(VirtioIommuInterval, 1);
    *iv = key;
    VirtioIommuMapping *m = g_new(VirtioIommuMapping, 1);
    m->phys_addr = phys_start;
    m->flags = flags;
    // The tree takes over both allocations and frees them when the mapping is removed.
    g_tree_insert(domain->mappings, iv, m);
    for (GList *l = domain->endpoints; l; l = l->next) {
        VirtioIommuEndpoint *ep = (VirtioIommuEndpoint *)l->data;
        virtio_iommu_notify_map(ep->iommu_mr, virt_start, virt_end, phys_start, flags);
    }
    return VIRTIO_IOMMU_S_OK;
}

// Removes the mappings that lie wholly inside the requested range. A range with nothing mapped in
// it still succeeds.
static int virtio_iommu_unmap(VirtIOIOMMU *s, const uint8_t *req)
{
    uint32_t domain_id = ld32(req + 4);
    uint64_t virt_start = ld64(req + 8), virt_end = ld64(req + 16);
    VirtioIommuDomain *domain = (VirtioIommuDomain *)g_tree_lookup(s->domains, GUINT_TO_POINTER(domain_id));
    if (!domain) return VIRTIO_IOMMU_S_NOENT;
    if (domain->bypass) return VIRTIO_IOMMU_S_INVAL;
    if (virt_start > virt_end) return VIRTIO_IOMMU_S_INVAL;
    VirtioIommuInterval key = {virt_start, virt_end};
    gpointer found_key, found_val;
    // The key equals any overlapping interval, so each round finds one of them, in no particular
    // order, until none is left.
    while (g_tree_lookup_extended(domain->mappings, &key, &found_key, &found_val)) {
        // Copied by value because g_tree_remove below frees the stored key, and the copy serves as
        // the search key for that removal.
        VirtioIommuInterval cur = *(VirtioIommuInterval *)found_key;
        // Mappings are not split. With [0x1000,0x1fff] mapped, unmapping [0x1000,0x17ff] returns
        // S_RANGE and leaves that mapping alone. Mappings already removed in earlier rounds stay
        // removed.
        if (cur.low < virt_start || cur.high > virt_end) return VIRTIO_IOMMU_S_RANGE;
        for (GList *l = domain->endpoints; l; l = l->next) {
            VirtioIommuEndpoint *ep = (VirtioIommuEndpoint *)l->data;
            virtio_iommu_notify_unmap(ep->iommu_mr, cur.low, cur.high);
        }
        g_tree_remove(domain->mappings, &cur);
    }
    return VIRTIO_IOMMU_S_OK;
}

// Lists the reserved regions of one function as consecutive properties in buf. The caller passes a
// zeroed buffer, so the reserved bytes and the space after the last property read as zero.
static int virtio_iommu_probe(VirtIOIOMMU *s, const uint8_t *req, uint8_t *buf)
{
    uint32_t ep_id = ld32(req + 4);
    IommuRegion *mr = virtio_iommu_mr(s, ep_id);
    if (!mr) return VIRTIO_IOMMU_S_NOENT;
    IOMMUDevice *sdev = region_sdev(mr);
    // Checked before anything is written: the loop below has no bound of its own, and a 22nd
    // property would end at byte 528 of a 512-byte buffer.
    if (g_list_length(sdev->resv_regions) > VIRTIO_IOMMU_MAX_RESV_PROPS) return VIRTIO_IOMMU_S_INVAL;
    size_t off = 0;
    for (GList *l = sdev->resv_regions; l; l = l->next) {
        ReservedRegion *reg = (ReservedRegion *)l->data;
        uint8_t *p = buf + off;
        st16(p, VIRTIO_IOMMU_PROBE_T_RESV_MEM);
        // The length field counts the bytes after the 4-byte head, hence 20 for a 24-byte
        // property.
        st16(p + 2, 20);
        p[4] = (uint8_t)reg->type;
        st64(p + 8, range_lob(&reg->range));
        st64(p + 16, range_upb(&reg->range));
        off += 24;
    }
    return VIRTIO_IOMMU_S_OK;
}

// ---------------------------------------------------------------------------
// Request queue

static void virtio_iommu_handle_command(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOIOMMU *s = VIRTIO_IOMMU(vdev);
    unsigned taken = 0;
    for (;;) {
        // A guest that keeps refilling the queue could otherwise hold the thread here. With a
        // queue size of 256, the 257th round starts the timer 1 ns ahead and returns, and the
        // timer callback carries on with the rest.
        if (++taken > (unsigned)virtio_queue_get_num(vdev, virtio_get_queue_index(vq))) {
            timer_mod(&s->batch_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL_RT) + 1);
            return;
        }
        auto *elem = (VirtQueueElement *)virtqueue_pop(vq, sizeof(VirtQueueElement));
        if (!elem) return;
        size_t in_len = iov_size(elem->in_sg, elem->in_num);
        size_t out_len = iov_size(elem->out_sg, elem->out_num);
        // Without 4 bytes for a request head and 4 for a status tail there is no way to answer, so
        // the device is put into its error state and the element is given back unused.
        if (in_len < 4 || out_len < 4) {
            virtio_error(vdev, "virtio-iommu bad head/tail size");
            virtqueue_detach_element(vq, elem, 0);
            g_free(elem);
            return;
        }
        uint8_t req[72] = {};
        // The request is copied once and parsed from the copy, so the guest cannot change a field
        // between its check and its use. 72 bytes hold the longest request, a probe; got tells how
        // much really arrived.
        size_t got = iov_to_buf(elem->out_sg, elem->out_num, 0, req, sizeof req);
        uint8_t type = req[0];
        uint8_t probe[VIRTIO_IOMMU_PROBE_SIZE] = {};
        size_t payload = 0;
        int status;
        viommu_lock(s);
        if (type >= VIRTIO_IOMMU_T_ATTACH && type <= VIRTIO_IOMMU_T_PROBE) {
            // The type has been range-checked, so the table index is valid. A short request is
            // refused here because the handlers read their fixed offsets without looking at the
            // length.
            if (got < viommu_req_len[type]) {
                status = VIRTIO_IOMMU_S_INVAL;
            } else {
                switch (type) {
                case VIRTIO_IOMMU_T_ATTACH: status = virtio_iommu_attach(s, req); break;
                case VIRTIO_IOMMU_T_DETACH: status = virtio_iommu_detach(s, req); break;
                case VIRTIO_IOMMU_T_MAP: status = virtio_iommu_map(s, req); break;
                case VIRTIO_IOMMU_T_UNMAP: status = virtio_iommu_unmap(s, req); break;
                default:
                    status = virtio_iommu_probe(s, req, probe);
                    // Set whatever the probe returned: a failed probe still sends 512 bytes ahead
                    // of its tail, so the driver finds the status at offset 512.
                    payload = VIRTIO_IOMMU_PROBE_SIZE;
                    break;
                }
            }
        } else {
            status = VIRTIO_IOMMU_S_UNSUPP;
        }
        viommu_unlock(s);
        // The property area precedes the tail only for a full-length probe; other answers consist
        // of the 4-byte tail alone.
        if (type != VIRTIO_IOMMU_T_PROBE || got < viommu_req_len[VIRTIO_IOMMU_T_PROBE]) payload = 0;
        uint8_t tail[4] = {(uint8_t)status, 0, 0, 0};
        size_t total = payload + 4;
        size_t written;
        // When the answer does not fit, the guest gets just a tail with a device error at the
        // start of its buffer. The size test at the top guarantees room for those 4 bytes.
        if (in_len < total) {
            yavo_log_mask(LOG_GUEST_ERROR,
                          "%s: wrote %zu bytes to command responsebut response size is %zu\n",
                          "virtio_iommu_handle_command", in_len, total);
            tail[0] = VIRTIO_IOMMU_S_DEVERR;
            written = iov_from_buf(elem->in_sg, elem->in_num, 0, tail, 4);
        } else {
            written = iov_from_buf(elem->in_sg, elem->in_num, 0, probe, payload);
            written += iov_from_buf(elem->in_sg, elem->in_num, payload, tail, 4);
        }
        virtqueue_push(vq, elem, (unsigned)written);
        virtio_notify(vdev, vq);
        g_free(elem);
    }
}

// Resumes a batch that hit the limit. The device may have been stopped or broken since the timer
// was set, so both are checked before the queue is touched.
static void virtio_iommu_handle_command_timer(void *opaque)
{
    VirtIOIOMMU *s = (VirtIOIOMMU *)opaque;
    VirtIODevice *vdev = VIRTIO_DEVICE(s);
    if (virtio_device_started(vdev, vdev->status) && !vdev->broken) {
        virtio_iommu_handle_command(vdev, s->req_vq);
    }
}

// Puts one 24-byte fault record on the event queue: reason at 0, flags at 4, endpoint at 8,
// address at 16. If the guest has supplied no buffer the event is dropped, and the access has
// failed regardless.
static void virtio_iommu_report_fault(VirtIOIOMMU *s, uint8_t reason, uint32_t flags, uint32_t endpoint,
                                      uint64_t address)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(s);
    auto *elem = (VirtQueueElement *)virtqueue_pop(s->event_vq, sizeof(VirtQueueElement));
    if (!elem) {
        error_report_once("no buffer available in event queue to report event");
        return;
    }
    if (iov_size(elem->in_sg, elem->in_num) < 24) {
        virtio_error(vdev, "error buffer of wrong size");
        virtqueue_detach_element(s->event_vq, elem, 0);
        g_free(elem);
        return;
    }
    uint8_t rec[24] = {};
    rec[0] = reason;
    st32(rec + 4, flags);
    st32(rec + 8, endpoint);
    st64(rec + 16, address);
    iov_from_buf(elem->in_sg, elem->in_num, 0, rec, sizeof rec);
    virtqueue_push(s->event_vq, elem, sizeof rec);
    virtio_notify(vdev, s->event_vq);
    g_free(elem);
}

// ---------------------------------------------------------------------------
// Translation

static IommuTranslation virtio_iommu_translate(IommuRegion *mr, hwaddr addr, int flag, int iommu_idx)
{
    (void)iommu_idx;
    IOMMUDevice *sdev = region_sdev(mr);
    VirtIOIOMMU *s = sdev->viommu;
    uint32_t sid = iommu_sid(sdev);
    // The lowest set bit of the mask gives the page size: ~0xfff yields 12, so addr_mask becomes
    // 0xfff. A zero mask is handled apart because __builtin_ctzll(0) is undefined, and 64 is kept
    // away from the shift for the same reason.
    uint64_t granule_bit = s->config.page_size_mask ? (uint64_t)__builtin_ctzll(s->config.page_size_mask) : 64;
    IommuTranslation entry = {};
    entry.target_as = &address_space_memory;
    entry.iova = addr;
    entry.translated_addr = addr;
    entry.addr_mask = granule_bit >= 64 ? UINT64_MAX : (1ull << granule_bit) - 1;
    entry.perm = IOMMU_NONE;
    bool bypass_allowed = s->config.bypass;
    bool fault = false;
    uint8_t reason = 0;
    uint32_t fault_flags = VIRTIO_IOMMU_FAULT_F_ADDRESS;

    viommu_lock(s);
    VirtioIommuEndpoint *ep = (VirtioIommuEndpoint *)g_tree_lookup(s->endpoints, GUINT_TO_POINTER(sid));
    if (!ep) {
        if (bypass_allowed) {
            entry.perm = flag;
        } else {
            error_report_once("%s sid=%d is not known!!", __func__, sid);
            fault = true;
            reason = VIRTIO_IOMMU_FAULT_R_UNKNOWN;
        }
        goto out;
    }
    // Reserved regions are tested ahead of the domain's mappings and so take precedence over them.
    // An MSI region passes the address through unchanged, while any other type faults.
    for (GList *l = sdev->resv_regions; l; l = l->next) {
        ReservedRegion *reg = (ReservedRegion *)l->data;
        if (range_contains(&reg->range, addr)) {
            if (reg->type == VIRTIO_IOMMU_RESV_MEM_T_MSI) {
                entry.perm = flag;
            } else {
                fault = true;
                reason = VIRTIO_IOMMU_FAULT_R_MAPPING;
            }
            goto out;
        }
    }
    if (!ep->domain) {
        if (bypass_allowed) {
            entry.perm = flag;
        } else {
            error_report_once("%s %02x:%02x.%01x not attached to any domain", __func__, sid >> 8,
                              PCI_SLOT(sid), PCI_FUNC(sid));
            fault = true;
            reason = VIRTIO_IOMMU_FAULT_R_DOMAIN;
        }
        goto out;
    }
    if (ep->domain->bypass) {
        entry.perm = flag;
        goto out;
    }
    {
        // The surrounding braces limit the scope of these locals. C++ does not let a goto jump
        // forward past an initialisation in the same scope, and the earlier jumps to out would do
        // so.
        VirtioIommuInterval key = {addr, addr};
        gpointer found_key, found_val;
        if (!g_tree_lookup_extended(ep->domain->mappings, &key, &found_key, &found_val)) {
            error_report_once("%s no mapping for 0x%llx for sid=%d", __func__, (unsigned long long)addr,
                              sid);
            fault = true;
            reason = VIRTIO_IOMMU_FAULT_R_MAPPING;
            goto out;
        }
        auto *iv = (VirtioIommuInterval *)found_key;
        auto *m = (VirtioIommuMapping *)found_val;
        bool read_fault = (flag & IOMMU_RO) && !(m->flags & VIRTIO_IOMMU_MAP_F_READ);
        bool write_fault = (flag & IOMMU_WO) && !(m->flags & VIRTIO_IOMMU_MAP_F_WRITE);
        // Collects both directions: a read-write access to a read-only mapping sets the write bit
        // and reports flags 0x102.
        uint32_t bits = (read_fault ? VIRTIO_IOMMU_FAULT_F_READ : 0) | (write_fault ? VIRTIO_IOMMU_FAULT_F_WRITE : 0);
        if (bits) {
            error_report_once("%s permission error on 0x%llx(%d): allowed=%d", __func__,
                              (unsigned long long)addr, flag, m->flags);
            fault = true;
            reason = VIRTIO_IOMMU_FAULT_R_MAPPING;
            fault_flags |= bits;
            goto out;
        }
        // The offset inside the interval carries over. With [0x1000,0x1fff] mapped to 0x80000,
        // address 0x1234 becomes 0x80234.
        entry.translated_addr = addr - iv->low + m->phys_addr;
        entry.perm = flag;
    }
out:
    viommu_unlock(s);
    // Reported after the lock is released, since queue and interrupt work does not need the domain
    // state. Everything passed on is a local copy.
    if (fault) virtio_iommu_report_fault(s, reason, fault_flags, sid, addr);
    return entry;
}

static int virtio_iommu_notify_flag_changed(IommuRegion *mr, int old_flags, int new_flags, Error **errp)
{
    (void)mr;
    (void)old_flags;
    if (new_flags & VIOMMU_NOTIFIER_DEVIOTLB_UNMAP) {
        error_setg(errp, "Virtio-iommu does not support dev-iotlb yet");
        return -EINVAL;
    }
    return 0;
}

// Sends one mapping to a single notifier, with the same filters and block splitting as the
// broadcast path. It is separate because viommu_send_blocks reaches all listeners of the region,
// and those registered earlier already have these mappings.
static gboolean replay_each(gpointer key, gpointer value, gpointer data)
{
    auto *iv = (VirtioIommuInterval *)key;
    auto *m = (VirtioIommuMapping *)value;
    auto *n = (IommuEventNotifier *)data;
    if (m->flags & VIRTIO_IOMMU_MAP_F_MMIO) return FALSE;
    int perm = (m->flags & VIRTIO_IOMMU_MAP_F_READ ? IOMMU_RO : 0) | (m->flags & VIRTIO_IOMMU_MAP_F_WRITE ? IOMMU_WO : 0);
    if (!perm || !(n->notifier_flags & VIOMMU_NOTIFIER_MAP)) return FALSE;
    uint64_t start = iv->low, end = iv->high, phys = m->phys_addr;
    IommuEvent event = {};
    event.type = VIOMMU_NOTIFIER_MAP;
    event.entry.target_as = &address_space_memory;
    event.entry.perm = perm;
    for (;;) {
        // dma_aligned_pow2_mask is skipped for the whole 64-bit space; the all-ones mask then also
        // satisfies the end test after a single event.
        uint64_t mask = end - start == UINT64_MAX ? UINT64_MAX : dma_aligned_pow2_mask(start, end, 64);
        event.entry.iova = start;
        event.entry.translated_addr = phys;
        event.entry.addr_mask = mask;
        memory_region_notify_iommu_one(n, &event);
        if (end - start == mask) break;
        start += mask + 1;
        phys += mask + 1;
    }
    return FALSE;
}

// Brings one listener up to date with the mappings that already exist. The lock keeps the tree
// from changing during the walk, and a detached or unknown endpoint has nothing to send.
static void virtio_iommu_replay(IommuRegion *mr, IommuEventNotifier *n)
{
    IOMMUDevice *sdev = region_sdev(mr);
    VirtIOIOMMU *s = sdev->viommu;
    viommu_lock(s);
    VirtioIommuEndpoint *ep =
        s->endpoints ? (VirtioIommuEndpoint *)g_tree_lookup(s->endpoints, GUINT_TO_POINTER(iommu_sid(sdev)))
                     : nullptr;
    if (ep && ep->domain) g_tree_foreach(ep->domain->mappings, replay_each, n);
    viommu_unlock(s);
}

// ---------------------------------------------------------------------------
// Host IOMMU devices (nothing attaches them in this system yet)

typedef struct HostIommuKey {
    PCIBus *bus;
    int devfn;
} HostIommuKey;

static guint hiod_hash(gconstpointer v)
{
    const HostIommuKey *k = (const HostIommuKey *)v;
    // devfn fits in the 8 bits freed by the shift. The narrowing to guint can make buses collide,
    // which hiod_equal resolves by comparing both fields in full.
    return (guint)(((uintptr_t)k->bus << 8) | (unsigned)k->devfn);
}

static gboolean hiod_equal(gconstpointer a, gconstpointer b)
{
    const HostIommuKey *x = (const HostIommuKey *)a, *y = (const HostIommuKey *)b;
    return x->bus == y->bus && x->devfn == y->devfn;
}

static bool virtio_iommu_set_iommu_device(PCIBus *bus, void *opaque, int devfn, HostIOMMUDevice *hiod,
                                          Error **errp)
{
    VirtIOIOMMU *s = (VirtIOIOMMU *)opaque;
    HostIommuKey key = {bus, devfn};
    if (g_hash_table_lookup(s->host_iommu_devices, &key)) {
        error_setg(errp, "Host IOMMU device already exists");
        return false;
    }
    // The lookup key lives on the stack, but the table keeps its key and releases it with g_free,
    // so an allocated copy goes in.
    HostIommuKey *k = g_new(HostIommuKey, 1);
    *k = key;
    // This reference belongs to the table, which drops it through hiod_unref when the entry is
    // removed.
    object_ref(OBJECT(hiod));
    g_hash_table_insert(s->host_iommu_devices, k, hiod);
    return true;
}

// Forgets the host device of a function, and does nothing if none was set. The host's ranges go
// with it, so the reserved list is rebuilt and keeps just the configured regions.
static void virtio_iommu_unset_iommu_device(PCIBus *bus, void *opaque, int devfn)
{
    VirtIOIOMMU *s = (VirtIOIOMMU *)opaque;
    HostIommuKey key = {bus, devfn};
    if (!g_hash_table_lookup(s->host_iommu_devices, &key)) return;
    IOMMUPciBus *sbus = (IOMMUPciBus *)g_hash_table_lookup(s->as_by_busptr, bus);
    IOMMUDevice *sdev = sbus ? sbus->pbdev[devfn] : nullptr;
    if (sdev) {
        g_list_free_full(sdev->host_resv_ranges, g_free);
        sdev->host_resv_ranges = nullptr;
        rebuild_resv_regions(sdev);
    }
    g_hash_table_remove(s->host_iommu_devices, &key);
}

static void hiod_unref(gpointer p) { object_unref(OBJECT(p)); }

static const PCIIOMMUCallbacks virtio_iommu_ops = {
    .get_address_space = virtio_iommu_find_add_as,
    .set_iommu_device = virtio_iommu_set_iommu_device,
    .unset_iommu_device = virtio_iommu_unset_iommu_device,
};

// ---------------------------------------------------------------------------
// Device

static void virtio_iommu_get_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtIOIOMMU *s = VIRTIO_IOMMU(vdev);
    memset(config, 0, VIRTIO_IOMMU_CONFIG_SIZE);
    st64(config, s->config.page_size_mask);
    st64(config + 8, s->config.input_start);
    st64(config + 16, s->config.input_end);
    st32(config + 24, s->config.domain_start);
    st32(config + 28, s->config.domain_end);
    st32(config + 32, s->config.probe_size);
    config[36] = s->config.bypass;
}

static void virtio_iommu_set_config(VirtIODevice *vdev, const uint8_t *config)
{
    VirtIOIOMMU *s = VIRTIO_IOMMU(vdev);
    uint8_t bypass = config[36];
    // The caller passes the whole config space, and bypass is the sole field acted on. An
    // unchanged value returns early, so such a write is accepted even when the feature was not
    // negotiated.
    if (bypass == s->config.bypass) return;
    if (!virtio_vdev_has_feature(vdev, VIRTIO_IOMMU_F_BYPASS_CONFIG)) {
        virtio_error(vdev, "cannot set config.bypass");
        return;
    }
    if (bypass > 1) {
        virtio_error(vdev, "invalid config.bypass value '%u'", bypass);
        return;
    }
    viommu_lock(s);
    s->config.bypass = bypass;
    viommu_unlock(s);
    // Devices without a domain follow the global flag, so each address space is evaluated again
    // after the new value is stored.
    virtio_iommu_switch_address_space_all(s);
}

static uint64_t virtio_iommu_get_features(VirtIODevice *vdev, uint64_t f, Error **errp)
{
    (void)errp;
    return f | VIRTIO_IOMMU(vdev)->features;
}

// Runs on machine reset and restores the configured boot value of bypass, which a guest may have
// changed. The bus-number cache is cleared because buses can be numbered differently after the
// reset.
static void virtio_iommu_system_reset(void *opaque)
{
    VirtIOIOMMU *s = (VirtIOIOMMU *)opaque;
    memset(s->iommu_pcibus_by_bus_num, 0, sizeof s->iommu_pcibus_by_bus_num);
    s->config.bypass = s->boot_bypass;
    virtio_iommu_switch_address_space_all(s);
}

static void virtio_iommu_freeze_granule(Notifier *n, void *data)
{
    (void)data;
    // The notifier is embedded in the device structure, so the device is recovered from the
    // notifier's address.
    VirtIOIOMMU *s = container_of(n, VirtIOIOMMU, machine_done);
    s->granule_frozen = true;
}

// Validates the properties first: all error returns come before virtio_init, so a failed realize
// has nothing to undo. Then it sets up queues, config and tables, and only afterwards exposes the
// device to the PCI bus and to resets.
static void virtio_iommu_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOIOMMU *s = VIRTIO_IOMMU(dev);
    if (s->aw_bits < 32 || s->aw_bits > 64) {
        error_setg(errp, "aw-bits must be within [32,64]");
        return;
    }
    uint64_t mask;
    switch (s->granule_mode) {
    case GRANULE_MODE_4K: mask = ~0xfffull; break;
    case GRANULE_MODE_8K: mask = ~0x1fffull; break;
    case GRANULE_MODE_16K: mask = ~0x3fffull; break;
    case GRANULE_MODE_64K: mask = ~0xffffull; break;
    // The host's page size is a power of two, so 4096 gives ~0xfff, the same mask as the 4K mode.
    case GRANULE_MODE_HOST: mask = ~((uint64_t)getpagesize() - 1); break;
    default:
        error_setg(errp, "Unsupported granule mode");
        return;
    }
    if (!s->primary_bus) {
        error_setg(errp, "VIRTIO-IOMMU is not attached to any PCI bus!");
        return;
    }
    virtio_init(vdev, VIRTIO_ID_IOMMU, VIRTIO_IOMMU_CONFIG_SIZE);
    s->req_vq = virtio_add_queue(vdev, VIOMMU_QUEUE_SIZE, virtio_iommu_handle_command);
    // No handler is needed for the event queue: its buffers are taken when a fault is reported,
    // not when the guest adds them.
    s->event_vq = virtio_add_queue(vdev, VIOMMU_QUEUE_SIZE, nullptr);
    timer_init_ns(&s->batch_timer, YAVO_CLOCK_VIRTUAL_RT, virtio_iommu_handle_command_timer, s);
    s->config.bypass = s->boot_bypass;
    // 64 is handled apart because shifting a 64-bit value by 64 is undefined. For aw-bits 48 the
    // end is 0xffffffffffff.
    s->config.input_end = s->aw_bits == 64 ? UINT64_MAX : (1ull << s->aw_bits) - 1;
    s->config.page_size_mask = mask;
    s->config.domain_end = UINT32_MAX;
    s->config.probe_size = VIRTIO_IOMMU_PROBE_SIZE;
    // Bypass is offered in its configurable form, BYPASS_CONFIG, which is the bit that
    // virtio_iommu_set_config checks for.
    s->features = 1ull << VIRTIO_IOMMU_F_INPUT_RANGE | 1ull << VIRTIO_IOMMU_F_DOMAIN_RANGE |
                  1ull << VIRTIO_IOMMU_F_MAP_UNMAP | 1ull << VIRTIO_IOMMU_F_PROBE |
                  1ull << VIRTIO_IOMMU_F_MMIO | 1ull << VIRTIO_IOMMU_F_BYPASS_CONFIG |
                  1ull << VIRTIO_RING_F_INDIRECT_DESC | 1ull << VIRTIO_RING_F_EVENT_IDX |
                  1ull << VIRTIO_F_VERSION_1;
    yavo_rec_mutex_init(&s->mutex);
    s->as_by_busptr = g_hash_table_new_full(nullptr, nullptr, nullptr, g_free);
    s->host_iommu_devices = g_hash_table_new_full(hiod_hash, hiod_equal, g_free, hiod_unref);
    // Ids are stored in the key pointers themselves, so there is no key destructor; the value
    // destructors free domains and endpoints.
    s->domains = g_tree_new_full(int_cmp, nullptr, nullptr, virtio_iommu_put_domain);
    s->endpoints = g_tree_new_full(int_cmp, nullptr, nullptr, virtio_iommu_put_endpoint);
    // From here on PCI code may call virtio_iommu_find_add_as, which uses the tables and the mutex
    // created above.
    pci_setup_iommu(s->primary_bus, &virtio_iommu_ops, s);
    s->machine_done.notify = virtio_iommu_freeze_granule;
    yavo_add_machine_init_done_notifier(&s->machine_done);
    yavo_register_reset(virtio_iommu_system_reset, s);
}

// Releases the region lists of each function on one bus. The bus entry itself is freed by the hash
// table's value destructor.
static void free_sdev_bus(gpointer value)
{
    IOMMUPciBus *sbus = (IOMMUPciBus *)value;
    for (int i = 0; i < PCI_DEVFN_MAX; i++) {
        IOMMUDevice *sdev = sbus->pbdev[i];
        if (!sdev) continue;
        g_list_free_full(sdev->resv_regions, g_free);
        g_list_free_full(sdev->host_resv_ranges, g_free);
    }
}

static void virtio_iommu_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOIOMMU *s = VIRTIO_IOMMU(dev);
    // The reset and machine-done callbacks are removed first so that neither can run on a device
    // being torn down.
    yavo_unregister_reset(virtio_iommu_system_reset, s);
    yavo_remove_machine_init_done_notifier(&s->machine_done);
    // Domains go before endpoints. Destroying a domain detaches its endpoints, and that path looks
    // them up in the endpoint tree, which must therefore still be intact. The endpoints then have
    // no domain left and are simply freed.
    g_tree_destroy(s->domains);
    s->domains = nullptr;
    g_tree_destroy(s->endpoints);
    s->endpoints = nullptr;
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, s->as_by_busptr);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) free_sdev_bus(value);
    g_hash_table_destroy(s->as_by_busptr);
    s->as_by_busptr = nullptr;
    g_hash_table_destroy(s->host_iommu_devices);
    s->host_iommu_devices = nullptr;
    yavo_rec_mutex_destroy(&s->mutex);
    timer_del(&s->batch_timer);
    timer_deinit(&s->batch_timer);
    virtio_delete_queue(s->req_vq);
    virtio_delete_queue(s->event_vq);
    virtio_cleanup(vdev);
}

// Exit phase of the device reset: drops all domains, mappings and endpoints and starts again with
// empty trees. It leaves config.bypass as it is, since restoring the boot value is the job of
// virtio_iommu_system_reset.
static void virtio_iommu_device_reset_exit(Object *obj, ResetType type)
{
    VirtIOIOMMU *s = VIRTIO_IOMMU(obj);
    VirtIOIOMMUClass *vic = (VirtIOIOMMUClass *)object_class_dynamic_cast(object_get_class(obj), TYPE_VIRTIO_IOMMU);
    if (vic->parent_phases.exit) vic->parent_phases.exit(obj, type);
    // The trees exist only between realize and unrealize; outside that span there is no state to
    // clear.
    if (!s->domains) return;
    // A batch still waiting from before the reset must not run against the fresh state.
    timer_del(&s->batch_timer);
    viommu_lock(s);
    // Same order as in unrealize: detaching endpoints from their domains needs the endpoint tree
    // to be there.
    g_tree_destroy(s->domains);
    g_tree_destroy(s->endpoints);
    s->domains = g_tree_new_full(int_cmp, nullptr, nullptr, virtio_iommu_put_domain);
    s->endpoints = g_tree_new_full(int_cmp, nullptr, nullptr, virtio_iommu_put_endpoint);
    viommu_unlock(s);
}

// ---------------------------------------------------------------------------
// Saved state: every domain with its mappings and endpoint ids, then the
// configuration's bypass. Loading checks what a hostile stream could break:
// counts, inverted or overlapping intervals, unknown endpoints.

static gboolean save_mapping(gpointer key, gpointer value, gpointer data)
{
    auto *f = (YAVOFile *)data;
    auto *iv = (VirtioIommuInterval *)key;
    auto *m = (VirtioIommuMapping *)value;
    yavo_put_be64(f, iv->low);
    yavo_put_be64(f, iv->high);
    yavo_put_be64(f, m->phys_addr);
    yavo_put_be32(f, m->flags);
    return FALSE;
}

// Writes id, mode, mapping count, mappings, endpoint count and endpoint ids. The counts come ahead
// of their lists because the stream has no end markers.
static gboolean save_domain(gpointer key, gpointer value, gpointer data)
{
    (void)key;
    auto *f = (YAVOFile *)data;
    auto *d = (VirtioIommuDomain *)value;
    yavo_put_be32(f, d->id);
    yavo_put_byte(f, d->bypass);
    yavo_put_be32(f, (uint32_t)g_tree_nnodes(d->mappings));
    g_tree_foreach(d->mappings, save_mapping, f);
    yavo_put_be32(f, g_list_length(d->endpoints));
    // Oldest first, so that loading (which prepends) keeps the order.
    for (GList *l = g_list_last(d->endpoints); l; l = l->prev) {
        yavo_put_be32(f, ((VirtioIommuEndpoint *)l->data)->id);
    }
    return FALSE;
}

static void virtio_iommu_save(VirtIODevice *vdev, YAVOFile *f)
{
    VirtIOIOMMU *s = VIRTIO_IOMMU(vdev);
    viommu_lock(s);
    // The lock is held from this count through the walk, so the number written matches the domains
    // that follow.
    yavo_put_be32(f, (uint32_t)g_tree_nnodes(s->domains));
    g_tree_foreach(s->domains, save_domain, f);
    yavo_put_byte(f, s->config.bypass);
    viommu_unlock(s);
}

// Rebuilds the trees from the stream and refuses it with -EINVAL at the first inconsistency.
// Address spaces are switched once at the end, when domains and bypass are complete, rather than
// for each endpoint.
static int virtio_iommu_load(VirtIODevice *vdev, YAVOFile *f, int version_id)
{
    (void)version_id;
    VirtIOIOMMU *s = VIRTIO_IOMMU(vdev);
    int ret = 0;
    viommu_lock(s);
    uint32_t ndomains = yavo_get_be32(f);
    for (uint32_t i = 0; i < ndomains && !ret; i++) {
        uint32_t id = yavo_get_be32(f);
        bool bypass = yavo_get_byte(f) != 0;
        // Duplicate ids are rejected here, so the virtio_iommu_get_domain call below always
        // creates a new domain and cannot return null for a mode mismatch.
        if (yavo_file_get_error(f) || g_tree_lookup(s->domains, GUINT_TO_POINTER(id))) {
            ret = -EINVAL;
            break;
        }
        VirtioIommuDomain *d = virtio_iommu_get_domain(s, id, bypass);
        uint32_t nmaps = yavo_get_be32(f);
        for (uint32_t j = 0; j < nmaps; j++) {
            VirtioIommuInterval key;
            key.low = yavo_get_be64(f);
            key.high = yavo_get_be64(f);
            uint64_t phys = yavo_get_be64(f);
            uint32_t flags = yavo_get_be32(f);
            // The error check runs in each round, so a huge count with a short stream ends at the
            // first failed read. The overlap lookup comes after low > high in the condition,
            // because the tree must not be searched with an inverted key.
            if (yavo_file_get_error(f) || key.low > key.high || flags > VIRTIO_IOMMU_MAP_F_MASK ||
                g_tree_lookup(d->mappings, &key)) {
                ret = -EINVAL;
                break;
            }
            auto *iv = g_new(VirtioIommuInterval, 1);
            *iv = key;
            auto *m = g_new(VirtioIommuMapping, 1);
            m->phys_addr = phys;
            m->flags = flags;
            g_tree_insert(d->mappings, iv, m);
        }
        uint32_t neps = ret ? 0 : yavo_get_be32(f);
        for (uint32_t j = 0; j < neps; j++) {
            uint32_t ep_id = yavo_get_be32(f);
            if (yavo_file_get_error(f) || g_tree_lookup(s->endpoints, GUINT_TO_POINTER(ep_id))) {
                ret = -EINVAL;
                break;
            }
            // Gives null when no function with that requester id has an address space here, so the
            // destination needs the same PCI devices at the same bus numbers as the source.
            VirtioIommuEndpoint *ep = virtio_iommu_get_endpoint(s, ep_id);
            if (!ep) {
                error_report("virtio-iommu: saved endpoint 0x%x has no device", ep_id);
                ret = -EINVAL;
                break;
            }
            // Linked directly instead of through virtio_iommu_attach, which would switch the
            // address space and notify listeners for each endpoint in the middle of loading.
            ep->domain = d;
            d->endpoints = g_list_prepend(d->endpoints, ep);
        }
        if (!ret && !d->endpoints) ret = -EINVAL;  // empty domains are never kept
    }
    uint8_t bypass = ret ? 0 : yavo_get_byte(f);
    if (!ret && (yavo_file_get_error(f) || bypass > 1)) ret = -EINVAL;
    if (!ret) s->config.bypass = bypass;
    viommu_unlock(s);
    if (ret) return ret;
    // Each function's view was chosen before the load and may not fit the restored domains or
    // bypass value.
    virtio_iommu_switch_address_space_all(s);
    if (virtio_device_started(vdev, vdev->status)) {
        // Requests may still sit in the queue from a batch that had hit its limit on the source.
        // The timer is not part of the saved state, so it is started again; with an empty queue
        // the callback just returns.
        timer_mod(&s->batch_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL_RT) + 1);
    }
    return 0;
}

static const SavedStateField vmstate_virtio_iommu_fields[] = {
    vmstate_field("virtio", 0, 0, &virtio_vmstate_info), vmstate_end_of_fields()};
static const SavedStateDescription vmstate_virtio_iommu = {
    .name = "virtio-iommu",
    .version_id = 2,
    .minimum_version_id = 2,
    .priority = 3,  // loaded before the devices that translate through it
    .fields = vmstate_virtio_iommu_fields,
};

// Unless set otherwise, devices bypass translation until the guest attaches them, the granule
// follows the host's page size, and addresses are 64 bits wide. The PCI proxy fills in
// primary-bus.
static const DeviceProperty virtio_iommu_properties[] = {
    DEFINE_PROP_LINK("primary-bus", VirtIOIOMMU, primary_bus, TYPE_PCI_BUS, PCIBus *),
    DEFINE_PROP_BOOL("boot-bypass", VirtIOIOMMU, boot_bypass, true),
    DEFINE_PROP(
        "granule", VirtIOIOMMU, granule_mode, ydev_prop_granule_mode, int, .defval = {.i = GRANULE_MODE_HOST}),
    DEFINE_PROP_UINT8("aw-bits", VirtIOIOMMU, aw_bits, 64),
};

static void virtio_iommu_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    device_class_set_props(dc, virtio_iommu_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    dc->vmsd = &vmstate_virtio_iommu;
    vdc->realize = virtio_iommu_device_realize;
    vdc->unrealize = virtio_iommu_device_unrealize;
    vdc->get_features = virtio_iommu_get_features;
    vdc->get_config = virtio_iommu_get_config;
    vdc->set_config = virtio_iommu_set_config;
    vdc->save = virtio_iommu_save;
    vdc->load = virtio_iommu_load;
    // Replaces just the exit phase and saves the parent's phases in the class, from where
    // virtio_iommu_device_reset_exit calls the parent's handler first.
    resettable_class_set_parent_phases(rc, nullptr, nullptr, virtio_iommu_device_reset_exit,
                                       &((VirtIOIOMMUClass *)klass)->parent_phases);
}

// Installs the hooks on the region type, so each function's iommu_mr shares them and is told apart
// through its sdev pointer.
static void virtio_iommu_memory_region_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    IommuRegionClass *imrc = (IommuRegionClass *)klass;
    imrc->translate = virtio_iommu_translate;
    imrc->notify_flag_changed = virtio_iommu_notify_flag_changed;
    imrc->replay = virtio_iommu_replay;
}

// --- PCI proxy ---

typedef struct VirtIOIOMMUPCI {
    VirtioPCIProxy parent_obj;
    VirtIOIOMMU vdev;
} VirtIOIOMMUPCI;

// Checks what the inner device cannot see for itself, links it to the proxy's bus and then
// realizes it. The error returns all come before that last step.
static void virtio_iommu_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtIOIOMMUPCI *dev = reinterpret_cast<VirtIOIOMMUPCI *>(vpci_dev);
    PCIBus *pbus = pci_get_bus(&vpci_dev->pci_dev);
    DeviceState *vdev = DEVICE(&dev->vdev);
    VirtIOIOMMU *s = &dev->vdev;
    if (!ydev_get_machine_hotplug_handler(DEVICE(vpci_dev))) {
        error_setg(errp, "Check your machine implements a hotplug handler for the virtio-iommu-pci device");
        return;
    }
    for (uint32_t i = 0; i < s->nr_prop_resv_regions; i++) {
        // rebuild_resv_regions copies these types unchecked and the probe reply passes them to the
        // guest, so unknown values are stopped here.
        if (s->prop_resv_regions[i].type != VIRTIO_IOMMU_RESV_MEM_T_RESERVED &&
            s->prop_resv_regions[i].type != VIRTIO_IOMMU_RESV_MEM_T_MSI) {
            error_setg(errp, "reserved region %d has an invalid type", i);
            error_append_hint(errp, "Valid values are 0 and 1\n");
            return;
        }
    }
    if (!pci_bus_is_root(pbus)) {
        error_setg(errp, "virtio-iommu-pci must be plugged on the root bus");
        return;
    }
    // Must happen before ydev_realize, because virtio_iommu_device_realize fails without a primary
    // bus.
    object_property_set_link(OBJECT(dev), "primary-bus", OBJECT(pbus), &error_abort);
    // The device is offered through the modern virtio interface alone, with the legacy one
    // switched off.
    vpci_dev->disable_legacy = ON_OFF_AUTO_ON_;
    vpci_dev->disable_modern = false;
    ydev_realize(vdev, &vpci_dev->bus.parent_obj, errp);
}

// The reserved regions are set on the proxy but stored directly in the embedded device, where
// rebuild_resv_regions reads them.
static const DeviceProperty virtio_iommu_pci_properties[] = {
    DEFINE_PROP_UINT32("class", VirtioPCIProxy, class_code, 0),
    DEFINE_PROP_ARRAY("reserved-regions", VirtIOIOMMUPCI, vdev.nr_prop_resv_regions, vdev.prop_resv_regions,
                      ydev_prop_reserved_region, ReservedRegion),
};

static void virtio_iommu_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    k->realize = virtio_iommu_pci_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    device_class_set_props(dc, virtio_iommu_pci_properties);
    dc->hotpluggable = false;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x00ff;
}

// Initialises the embedded device along with the proxy, so its properties can be set before either
// is realized.
static void virtio_iommu_pci_instance_init(Object *obj)
{
    VirtIOIOMMUPCI *dev = reinterpret_cast<VirtIOIOMMUPCI *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_IOMMU);
}

// Registers the virtio device, its IOMMU region type and the PCI proxy. The region type has to be
// known before the first address space is created, since memory_region_init_iommu looks it up by
// name.
static void virtio_iommu_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_IOMMU,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtIOIOMMU),
        .class_size = sizeof(VirtIOIOMMUClass),
        .class_init = virtio_iommu_class_init,
    };
    type_register_static(&info);
    static const TypeDescriptor mr_info = {
        .name = TYPE_VIRTIO_IOMMU_MEMORY_REGION,
        .parent = TYPE_IOMMU_MEMORY_REGION,
        .class_size = sizeof(IommuRegionClass),
        .class_init = virtio_iommu_memory_region_class_init,
    };
    type_register_static(&mr_info);
    static const VirtioPCITypeSet pci = {
        .generic_name = "virtio-iommu-pci",
        .instance_size = sizeof(VirtIOIOMMUPCI),
        .instance_init = virtio_iommu_pci_instance_init,
        .class_init = virtio_iommu_pci_class_init,
    };
    virtio_pci_types_register(&pci);
}

type_init(virtio_iommu_register_types)
