// The memory API: regions, address spaces, flat views, listeners and the
// access paths that every device, loader and vCPU uses to reach guest memory.
//
// Regions form trees under the roots of address spaces. A topology
// transaction renders each address space's tree into a FlatView (a sorted
// list of non-overlapping ranges), builds its lookup tables and tells the
// listeners what changed. Accesses resolve through the current view of an
// address space to RAM (copied directly) or to a region's operations.
//
// Map changes, commits and listener registration run under the big lock;
// lookups and accesses run on any thread inside RCU read sections.
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "util/rcu.h"
#include "util/thread.h"
#include "yom/object.h"

typedef struct EventNotifier EventNotifier;
typedef struct YAVOBH YAVOBH;
typedef struct RAMBlock RAMBlock;
typedef struct AddressDispatch AddressDispatch;
typedef struct GuestAddressSpace GuestAddressSpace;
typedef struct FlatView FlatView;
typedef struct MemoryRegion MemoryRegion;
typedef struct DirtySnapshot DirtySnapshot;
typedef struct _GPtrArray GPtrArray;
typedef struct _GString GString;
typedef struct DeviceState DeviceState;

typedef uint64_t hwaddr;
typedef uint64_t ram_addr_t;
// Sizes and range ends of the 64-bit space need 2^64, so they are 128-bit.
typedef unsigned __int128 Int128;

#define RAM_ADDR_INVALID (~(ram_addr_t)0)
#define HWADDR_MAX UINT64_MAX

static inline Int128 int128_2_64(void) { return (Int128)1 << 64; }
static inline uint64_t int128_get64(Int128 v)
{
    assert(!(uint64_t)(v >> 64));
    return (uint64_t)v;
}

// Target page geometry (fixed at 4 KiB for the x86-64 guest), defined alike in
// accel/tcg/translation-block.h.
#define TARGET_PAGE_BITS 12
#define TARGET_PAGE_SIZE ((uint64_t)1 << TARGET_PAGE_BITS)
#define TARGET_PAGE_MASK (~(TARGET_PAGE_SIZE - 1))

// ---------------------------------------------------------------------------
// Access attributes, results and descriptors

struct MemAccessAttrs {
    uint64_t bits;
};
#define MEMATTR_SECURE (1ull << 0)       // secure world (x86: the vCPU is in SMM)
#define MEMATTR_MEMORY (1ull << 4)       // only RAM may be reached
#define MEMATTR_DEBUG (1ull << 5)        // debugger access: may store into ROM
#define MEMATTR_UNSPECIFIED (1ull << 32) // no attributes given
// Bits 8-23: the PCI requester ID of a device's transaction (MSI writes,
// DMA through an IOMMU).
#define MEMATTR_REQUESTER_ID_SHIFT 8
#define MEMATTR_REQUESTER_ID_MASK (0xffffull << MEMATTR_REQUESTER_ID_SHIFT)
static inline uint16_t mem_attrs_requester_id(uint64_t bits)
{
    return (uint16_t)((bits & MEMATTR_REQUESTER_ID_MASK) >> MEMATTR_REQUESTER_ID_SHIFT);
}
static inline MemAccessAttrs mem_attrs_unspecified(void) { return MemAccessAttrs{MEMATTR_UNSPECIFIED}; }
#define MEMTXATTRS_UNSPECIFIED (mem_attrs_unspecified())

typedef uint32_t MemAccessResult;
#define MEMTX_OK 0u
#define MEMTX_ERROR 1u          // the device reported an error
#define MEMTX_DECODE_ERROR 2u   // refused by validation, or nothing there
#define MEMTX_ACCESS_ERROR 4u   // blocked re-entrant access, non-RAM for a memory access

// Bits 0-2: log2 of the size; bit 4: big-endian (byte swap on this host).
typedef uint32_t MemAccessOp;
#define MO_8 0u
#define MO_16 1u
#define MO_32 2u
#define MO_64 3u
#define MO_SIZE 7u
#define MO_BSWAP 0x10u
#define MO_LE 0u
#define MO_BE MO_BSWAP
static inline unsigned memop_size(MemAccessOp op) { return 1u << (op & MO_SIZE); }
static inline MemAccessOp size_memop(unsigned size) { return (MemAccessOp)__builtin_ctz(size); }

enum DeviceEndianness {
    DEVICE_NATIVE_ENDIAN = 0,
    DEVICE_BIG_ENDIAN = 1,
    DEVICE_LITTLE_ENDIAN = 2,
};

// ---------------------------------------------------------------------------
// Regions

struct MemoryRegionAccessOps {
    uint64_t (*read)(void *opaque, hwaddr addr, unsigned size);
    void (*write)(void *opaque, hwaddr addr, uint64_t data, unsigned size);
    MemAccessResult (*read_with_attrs)(void *opaque, hwaddr addr, uint64_t *data, unsigned size,
                                       MemAccessAttrs attrs);
    MemAccessResult (*write_with_attrs)(void *opaque, hwaddr addr, uint64_t data, unsigned size,
                                        MemAccessAttrs attrs);
    int endianness;
    struct {
        unsigned min_size;  // sizes the guest may use; max 0 means any size
        unsigned max_size;
        bool unaligned;
        bool (*accepts)(void *opaque, hwaddr addr, unsigned size, bool is_write,
                        MemAccessAttrs attrs);
    } valid;
    struct {
        unsigned min_size;  // sizes the callbacks implement; 0 means 1 and 4
        unsigned max_size;
        bool unaligned;
    } impl;
};

// A device's engaged-in-I/O flag (the same record bottom halves use).
// Regions owned by a device point `owner_guard` at the device's flag.
#ifndef YAVO_MEM_REENTRANCY_GUARD_DEFINED
#define YAVO_MEM_REENTRANCY_GUARD_DEFINED 1
typedef struct MemReentrancyGuard {
    bool engaged_in_io;
} MemReentrancyGuard;
#endif

struct CoalescedRange;
struct RegionIoEventFd;
struct RamDiscardTracker;

#define TYPE_MEMORY_REGION "memory-region"
#define TYPE_IOMMU_MEMORY_REGION "iommu-memory-region"

// A region is an object of type "memory-region", created inside storage its
// owner provides (usually embedded in the device state). Named regions
// become children of their owner; regions live and die with their owners.
struct MemoryRegion {
    Object parent_obj;

    bool romd;
    bool ram;
    bool subpage;
    bool readonly;
    bool nonvolatile;
    bool rom_device;
    bool flush_coalesced;
    bool lockless_io;
    bool unmergeable;
    uint8_t dirty_log_mask;
    bool iommu;
    RAMBlock *ram_block;
    Object *owner;
    DeviceState *owner_device;        // the owner when it is a device
    MemReentrancyGuard *owner_guard;  // the owner device's flag, or null
    const MemoryRegionAccessOps *ops;
    void *opaque;
    MemoryRegion *container;
    int32_t mapped_via_alias;
    Int128 size;
    hwaddr addr;
    void (*destructor)(MemoryRegion *mr);
    uint64_t alignment;
    bool leaf;
    bool ram_device;
    bool enabled;
    uint8_t display_log_count;
    MemoryRegion *alias;
    hwaddr alias_offset;
    int32_t priority;
    GPtrArray *subregions;  // highest priority first; newest first among equals
    CoalescedRange *coalesced_ranges;
    char *name;
    unsigned ioeventfd_nb;
    RegionIoEventFd *ioeventfds;
    RamDiscardTracker *rdm;  // which parts of the RAM are populated, or null
    bool reentrancy_guard_off;
    bool skip_iommu_map;
};

// IOMMU regions translate device addresses and tell subscribers when
// translations are unmapped, mapped (for those that keep a copy of the
// mappings) or dropped from device IOTLBs.
enum IommuAccessFlags {
    IOMMU_NONE = 0,
    IOMMU_RO = 1,
    IOMMU_WO = 2,
    IOMMU_RW = 3,
};
#define IOMMU_NOTIFIER_NONE 0
#define IOMMU_NOTIFIER_UNMAP 1
#define IOMMU_NOTIFIER_MAP 2
#define IOMMU_NOTIFIER_DEVIOTLB_UNMAP 4
#define IOMMU_NOTIFIER_IOTLB_EVENTS (IOMMU_NOTIFIER_MAP | IOMMU_NOTIFIER_UNMAP)

struct IommuTranslation {
    GuestAddressSpace *target_as;
    hwaddr iova;
    hwaddr translated_addr;
    hwaddr addr_mask;  // the translation covers iova .. iova + addr_mask
    int perm;
};

struct IommuEvent {
    int type;
    IommuTranslation entry;
};

struct IommuEventNotifier {
    void (*notify)(IommuEventNotifier *n, IommuTranslation *entry);
    int notifier_flags;
    hwaddr start;  // inclusive range of input addresses of interest
    hwaddr end;
    int iommu_idx;
    IommuEventNotifier *next;
};

struct IommuRegion {
    MemoryRegion parent_obj;
    IommuEventNotifier *iommu_notify;
    int iommu_notify_flags;
};

struct IommuRegionClass {
    ObjectClass parent_class;
    IommuTranslation (*translate)(IommuRegion *iommu, hwaddr addr, int flag, int iommu_idx);
    uint64_t (*get_min_page_size)(IommuRegion *iommu);
    int (*notify_flag_changed)(IommuRegion *iommu, int old_flags, int new_flags, Error **errp);
    void (*replay)(IommuRegion *iommu, IommuEventNotifier *notifier);
    int (*get_attr)(IommuRegion *iommu, int attr, void *data);
    int (*attrs_to_index)(IommuRegion *iommu, MemAccessAttrs attrs);
    int (*num_indexes)(IommuRegion *iommu);
};

extern const MemoryRegionAccessOps unassigned_mem_ops;
// Holes that must answer: reads return all ones, writes are ignored.
extern const MemoryRegionAccessOps unassigned_io_ops;
// The background of a PC's PCI memory space: an address no device claims
// reads as all ones (the chipset's master abort), a write there is
// dropped, and both still report a decode error to the caller.
extern const MemoryRegionAccessOps bus_hole_ops;
extern const MemoryRegionAccessOps ram_device_mem_ops;

// A contiguous part of a region as seen through a flat view.
struct MemoryRegionSlice {
    Int128 size;
    MemoryRegion *mr;
    FlatView *fv;
    hwaddr offset_within_region;
    hwaddr offset_within_address_space;
    bool readonly;
    bool nonvolatile;
    bool unmergeable;
};

// RAM flags given to the RAM initialisers (see ramblock.h for all of them).
#define RAM_SHARED (1u << 1)
#define RAM_NORESERVE (1u << 7)
#define RAM_GUEST_MEMFD (1u << 12)
#define RAM_PRIVATE (1u << 13)

void memory_region_init(MemoryRegion *mr, Object *owner, const char *name, uint64_t size);
void memory_region_init_io(MemoryRegion *mr, Object *owner, const MemoryRegionAccessOps *ops,
                           void *opaque, const char *name, uint64_t size);
bool memory_region_init_ram_flags_nomigrate(MemoryRegion *mr, Object *owner, const char *name,
                                            uint64_t size, uint32_t ram_flags, Error **errp);
bool memory_region_init_resizeable_ram(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, uint64_t max_size,
                                       void (*resized)(const char *, uint64_t, void *),
                                       Error **errp);
bool memory_region_init_ram_from_fd(MemoryRegion *mr, Object *owner, const char *name,
                                    uint64_t size, uint32_t ram_flags, int fd, uint64_t offset,
                                    Error **errp);
void memory_region_init_ram_ptr(MemoryRegion *mr, Object *owner, const char *name,
                                uint64_t size, void *ptr);
void memory_region_init_ram_device_ptr(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, void *ptr);
void memory_region_init_alias(MemoryRegion *mr, Object *owner, const char *name,
                              MemoryRegion *orig, hwaddr offset, uint64_t size);
void memory_region_init_iommu(void *iommu_mr, size_t instance_size, const char *mrtypename,
                              Object *owner, const char *name, uint64_t size);
bool memory_region_init_ram(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp);
bool memory_region_init_ram_guest_memfd(MemoryRegion *mr, Object *owner, const char *name,
                                        uint64_t size, Error **errp);
bool memory_region_init_rom(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp);
bool memory_region_init_rom_device(MemoryRegion *mr, Object *owner,
                                   const MemoryRegionAccessOps *ops, void *opaque,
                                   const char *name, uint64_t size, Error **errp);

void memory_region_ref(MemoryRegion *mr);
void memory_region_unref(MemoryRegion *mr);
Object *memory_region_owner(MemoryRegion *mr);
const char *memory_region_name(const MemoryRegion *mr);
uint64_t memory_region_size(const MemoryRegion *mr);

void memory_region_add_subregion(MemoryRegion *mr, hwaddr offset, MemoryRegion *subregion);
void memory_region_add_subregion_overlap(MemoryRegion *mr, hwaddr offset,
                                         MemoryRegion *subregion, int priority);
void memory_region_del_subregion(MemoryRegion *mr, MemoryRegion *subregion);
void memory_region_set_enabled(MemoryRegion *mr, bool enabled);
void memory_region_set_size(MemoryRegion *mr, uint64_t size);
void memory_region_set_readonly(MemoryRegion *mr, bool readonly);
void memory_region_set_nonvolatile(MemoryRegion *mr, bool nonvolatile);
void memory_region_rom_device_set_romd(MemoryRegion *mr, bool romd_mode);
void memory_region_set_unmergeable(MemoryRegion *mr, bool unmergeable);
void memory_region_set_alias_offset(MemoryRegion *mr, hwaddr offset);
void memory_region_set_address(MemoryRegion *mr, hwaddr addr);
void memory_region_set_flush_coalesced(MemoryRegion *mr);
void memory_region_clear_flush_coalesced(MemoryRegion *mr);
void memory_region_enable_lockless_io(MemoryRegion *mr);
void memory_region_set_skip_iommu_map(MemoryRegion *mr, bool skip);
bool memory_region_skip_iommu_map(const MemoryRegion *mr);

bool memory_region_is_mapped(const MemoryRegion *mr);
static inline bool memory_region_is_ram(const MemoryRegion *mr) { return mr->ram; }
static inline bool memory_region_is_ram_device(const MemoryRegion *mr) { return mr->ram_device; }
static inline bool memory_region_is_romd(const MemoryRegion *mr) { return mr->rom_device && mr->romd; }
static inline bool memory_region_is_rom(const MemoryRegion *mr) { return mr->ram && mr->readonly; }
static inline bool memory_region_is_nonvolatile(const MemoryRegion *mr) { return mr->nonvolatile; }
static inline uint64_t memory_region_get_alignment(const MemoryRegion *mr) { return mr->alignment; }
bool memory_region_is_iommu(MemoryRegion *mr);
bool memory_region_is_protected(const MemoryRegion *mr);
bool memory_region_has_guest_memfd(const MemoryRegion *mr);
void *memory_region_get_ram_ptr(MemoryRegion *mr);
int memory_region_get_fd(MemoryRegion *mr);
ram_addr_t memory_region_get_ram_addr(const MemoryRegion *mr);
MemoryRegion *memory_region_from_host(void *ptr, ram_addr_t *offset);
void memory_region_ram_resize(MemoryRegion *mr, uint64_t newsize, Error **errp);
void memory_region_msync(MemoryRegion *mr, hwaddr addr, hwaddr size);
void memory_region_writeback(MemoryRegion *mr, hwaddr addr, hwaddr size);
const char *memory_region_type(MemoryRegion *mr);

MemoryRegionSlice memory_region_find(MemoryRegion *mr, hwaddr addr, uint64_t size);
bool memory_region_present(MemoryRegion *container, hwaddr addr);
MemoryRegionSlice *memory_region_section_new_copy(const MemoryRegionSlice *s);
void memory_region_section_free_copy(MemoryRegionSlice *s);

// ---------------------------------------------------------------------------
// Flat views, address spaces and listeners

struct FlatViewRange;

struct FlatView {
    RcuHead rcu;
    int32_t ref;
    FlatViewRange *ranges;
    unsigned nr;
    unsigned nr_allocated;
    AddressDispatch *dispatch;
    MemoryRegion *root;
    // Distinct for every view ever made, so that a cached lookup can tell a
    // view from a later one at the same address.
    uint64_t serial;
};

struct MemoryTopologyListener;
struct MapClient;

struct GuestAddressSpace {
    RcuHead rcu;
    char *name;
    MemoryRegion *root;
    FlatView *current_map;
    int32_t ioeventfd_nb;
    int32_t ioeventfd_notifiers;
    RegionIoEventFd *ioeventfds;
    GPtrArray *listeners;  // MemoryTopologyListener *, ascending priority
    uint64_t max_bounce_buffer_size;
    uint64_t bounce_buffer_size;  // atomic
    YavoMutex map_client_list_lock;
    MapClient *map_client_list;
    // The translator's dispatch region for pages split among sections
    // (address_space_translate_for_tlb), made on first use.
    MemoryRegion *split_page_io;
};

struct MemoryTopologyListener {
    void (*begin)(MemoryTopologyListener *l);
    void (*commit)(MemoryTopologyListener *l);
    void (*region_add)(MemoryTopologyListener *l, MemoryRegionSlice *s);
    void (*region_del)(MemoryTopologyListener *l, MemoryRegionSlice *s);
    void (*region_nop)(MemoryTopologyListener *l, MemoryRegionSlice *s);
    void (*log_start)(MemoryTopologyListener *l, MemoryRegionSlice *s, int old_mask, int new_mask);
    void (*log_stop)(MemoryTopologyListener *l, MemoryRegionSlice *s, int old_mask, int new_mask);
    void (*log_sync)(MemoryTopologyListener *l, MemoryRegionSlice *s);
    void (*log_sync_global)(MemoryTopologyListener *l, bool last_stage);
    void (*log_clear)(MemoryTopologyListener *l, MemoryRegionSlice *s);
    bool (*log_global_start)(MemoryTopologyListener *l, Error **errp);
    void (*log_global_stop)(MemoryTopologyListener *l);
    void (*log_global_after_sync)(MemoryTopologyListener *l);
    void (*eventfd_add)(MemoryTopologyListener *l, MemoryRegionSlice *s, bool match_data,
                        uint64_t data, EventNotifier *e);
    void (*eventfd_del)(MemoryTopologyListener *l, MemoryRegionSlice *s, bool match_data,
                        uint64_t data, EventNotifier *e);
    void (*coalesced_io_add)(MemoryTopologyListener *l, MemoryRegionSlice *s, hwaddr addr,
                             hwaddr len);
    void (*coalesced_io_del)(MemoryTopologyListener *l, MemoryRegionSlice *s, hwaddr addr,
                             hwaddr len);
    unsigned priority;
    const char *name;
    GuestAddressSpace *address_space;  // set while registered
};

void memory_region_transaction_begin(void);
void memory_region_transaction_commit(void);

void address_space_init(GuestAddressSpace *as, MemoryRegion *root, const char *name);
void address_space_destroy(GuestAddressSpace *as);
void address_space_destroy_free(GuestAddressSpace *as);
void address_space_remove_listeners(GuestAddressSpace *as);
FlatView *address_space_get_flatview(GuestAddressSpace *as);
static inline FlatView *address_space_to_flatview(GuestAddressSpace *as)
{
    return yavo_atomic_rcu_read(&as->current_map);
}
bool flatview_ref(FlatView *view);
void flatview_unref(FlatView *view);
typedef bool (*flatview_cb)(Int128 start, Int128 len, const MemoryRegion *mr,
                            hwaddr offset_in_region, void *opaque);
void flatview_for_each_range(FlatView *fv, flatview_cb cb, void *opaque);
void memory_listener_register(MemoryTopologyListener *listener, GuestAddressSpace *as);
void memory_listener_unregister(MemoryTopologyListener *listener);

// ---------------------------------------------------------------------------
// MMIO dispatch, ioeventfds, coalesced MMIO

bool memory_region_access_valid(MemoryRegion *mr, hwaddr addr, unsigned size, bool is_write,
                                MemAccessAttrs attrs);
MemAccessResult memory_region_dispatch_read(MemoryRegion *mr, hwaddr addr, uint64_t *pval,
                                            MemAccessOp op, MemAccessAttrs attrs);
MemAccessResult memory_region_dispatch_write(MemoryRegion *mr, hwaddr addr, uint64_t data,
                                             MemAccessOp op, MemAccessAttrs attrs);
void memory_region_add_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e);
void memory_region_del_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e);
void memory_region_set_coalescing(MemoryRegion *mr);
void memory_region_add_coalescing(MemoryRegion *mr, hwaddr offset, uint64_t size);
void memory_region_clear_coalescing(MemoryRegion *mr);

// ---------------------------------------------------------------------------
// IOMMU regions

int memory_region_register_iommu_notifier(MemoryRegion *mr, IommuEventNotifier *n, Error **errp);
void memory_region_unregister_iommu_notifier(MemoryRegion *mr, IommuEventNotifier *n);
void memory_region_notify_iommu(IommuRegion *iommu, int iommu_idx, IommuEvent event);
void memory_region_notify_iommu_one(IommuEventNotifier *notifier, IommuEvent *event);
void memory_region_unmap_iommu_notifier_range(IommuEventNotifier *notifier);
void memory_region_iommu_replay(IommuRegion *iommu, IommuEventNotifier *n);
uint64_t memory_region_iommu_get_min_page_size(IommuRegion *iommu);
int memory_region_iommu_get_attr(IommuRegion *iommu, int attr, void *data);
int memory_region_iommu_attrs_to_index(IommuRegion *iommu, MemAccessAttrs attrs);
int memory_region_iommu_num_indexes(IommuRegion *iommu);
// The RAM region and offset that a translation's target covers, or null.
MemoryRegion *memory_translate_iotlb(IommuTranslation *iotlb, hwaddr *xlat_p, Error **errp);

// ---------------------------------------------------------------------------
// Dirty-log control and the memory tree

#define DIRTY_MEMORY_VGA 0
#define DIRTY_MEMORY_CODE 1
#define DIRTY_MEMORY_MIGRATION 2
#define DIRTY_MEMORY_NUM 3

#define GLOBAL_DIRTY_MIGRATION 1u
#define GLOBAL_DIRTY_DIRTY_RATE 2u
#define GLOBAL_DIRTY_LIMIT 4u
#define GLOBAL_DIRTY_MASK 7u
extern unsigned global_dirty_tracking;

void memory_region_set_log(MemoryRegion *mr, bool log, unsigned client);
uint8_t memory_region_get_dirty_log_mask(MemoryRegion *mr);
bool memory_region_is_logging(MemoryRegion *mr, uint8_t client);
void memory_region_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size);
void memory_region_reset_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size, unsigned client);
void memory_region_clear_dirty_bitmap(MemoryRegion *mr, hwaddr start, hwaddr len);
DirtySnapshot *memory_region_snapshot_and_clear_dirty(MemoryRegion *mr, hwaddr addr,
                                                      hwaddr size, unsigned client);
bool memory_region_snapshot_get_dirty(MemoryRegion *mr, DirtySnapshot *snap, hwaddr addr,
                                      hwaddr size);
void memory_region_sync_dirty_bitmap(MemoryRegion *mr, bool last_stage);
void memory_global_dirty_log_sync(bool last_stage);
void memory_global_after_dirty_log_sync(void);
bool memory_global_dirty_log_start(unsigned flags, Error **errp);
// Stops at once while the machine runs; otherwise the stop waits until it
// runs again (a start of the same reasons in between cancels it).
void memory_global_dirty_log_stop(unsigned flags);

// The "info mtree" text: region trees, or flat views with -f.
void mtree_info_to(GString *out, bool flatview, bool dispatch_tree, bool owner, bool disabled);
void mtree_info(bool flatview, bool dispatch_tree, bool owner, bool disabled);

// ---------------------------------------------------------------------------
// Global memory objects

void machine_memory_init(void);
MemoryRegion *get_system_memory(void);
MemoryRegion *get_system_io(void);
extern GuestAddressSpace address_space_memory;
extern GuestAddressSpace address_space_io;
extern MemoryRegion io_mem_unassigned;

// Whether translated code (and so the code dirty client) is in use; set by
// the accelerator.
extern bool memory_tcg_allowed;
