// Memory regions, topology transactions, flat views and listeners, MMIO
// dispatch with the access-size rules, ioeventfds, coalesced MMIO, dirty-log
// control and the memory tree text.

#include "system/memory.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "system/memory-internal.h"
#include "system/physmem.h"
#include "system/ram-discard.h"
#include "migration/ram.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "system/trace-events.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/event-notifier.h"
#include "hw/core/ydev.h"
#include "util/log.h"
#include "yapi/visitor.h"

// Keeps the guest's tree of memory regions and turns it into flat, sorted lists of ranges that the
// address spaces dispatch through. Setters change a region inside a transaction and flag an
// update; the outermost commit renders new views, tells the listeners what differs and publishes
// the views through RCU. MMIO accesses are checked against a region's rules, cut or widened to
// sizes its callbacks take, and converted between byte orders. Views are reference counted and
// shared by spaces whose roots reduce to the same region. A commit needs the big lock held.
bool memory_tcg_allowed;
// Bit set of the reasons for which global dirty tracking runs; zero means off. Leaving or reaching
// zero is what starts or stops the listeners and forces the views to be rendered again.
unsigned global_dirty_tracking;
// Spaces join in address_space_init and leave in the destroy functions. The pointer stays null
// until the first space is made, which is why the loops over it test it first.
GPtrArray *memory_address_spaces;

// Nesting depth. The commit that brings it back to zero does the work, so a setter may call other
// setters inside its own transaction and still cause a single rebuild.
static unsigned memory_region_transaction_depth;
// Collected with |= between begin and commit, so a later change that does not matter cannot hide
// an earlier one that does.
static bool memory_region_update_pending;
// Set when ioeventfds changed but the map did not: the commit can then skip rendering and just
// refresh the lists of the spaces. A topology update refreshes them as well and clears both flags.
static bool ioeventfd_update_pending;
// Holds the listeners of all address spaces together, while each space has its own list in the
// same order. Begin, commit and the global dirty-log calls go through this one; range changes go
// through the list of the space.
static std::vector<MemoryTopologyListener *> memory_listeners;  // ascending priority
// Maps a reduced root, as memory_region_get_flatview_root returns it, to its current view and
// holds one reference on each view. Spaces with the same reduced root find the same entry.
static std::unordered_map<MemoryRegion *, FlatView *> *flat_views;
// The view of a null root. Its creation reference is kept for good, so its count does not reach
// zero, which the assertion in flatview_unref depends on.
static FlatView *empty_view;

// Rendering needs signed values because the base of an alias target can lie below zero: an alias
// at address 0 with offset 0x1000 into a target at 0 gives base -0x1000.
static inline __int128 s128(Int128 v) { return (__int128)v; }

// ---------------------------------------------------------------------------
// Built-in operations

static bool unassigned_mem_accepts(void *, hwaddr, unsigned, bool, MemAccessAttrs)
{
    // Refusing here keeps the null callbacks of unassigned_mem_ops from being called:
    // memory_region_access_valid fails first and the dispatcher returns MEMTX_DECODE_ERROR, with
    // zero as the value of a read.
    return false;
}

// Default operations for a region created without its own, containers included. The zero size
// limits are not reached, as the accepts hook is asked before them.
const MemoryRegionAccessOps unassigned_mem_ops = {
    .read = nullptr,
    .write = nullptr,
    .read_with_attrs = nullptr,
    .write_with_attrs = nullptr,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {0, 0, false, unassigned_mem_accepts},
    .impl = {0, 0, false},
};

// Makes one volatile load of exactly the requested width, since the memory belongs to a device and
// a split, repeated or dropped load could be visible to it. Other widths abort; the limits of 1 to
// 8 in ram_device_mem_ops keep power-of-two sizes within the four cases.
static uint64_t ram_device_read(void *opaque, hwaddr addr, unsigned size)
{
    // The opaque pointer is the region itself, as memory_region_init_ram_device_ptr sets it.
    MemoryRegion *mr = (MemoryRegion *)opaque;
    uint8_t *p = (uint8_t *)yavo_map_ram_ptr(mr->ram_block, addr);
    uint64_t data;
    switch (size) {
    case 1: data = *(volatile uint8_t *)p; break;
    case 2: data = *(volatile uint16_t *)p; break;
    case 4: data = *(volatile uint32_t *)p; break;
    case 8: data = *(volatile uint64_t *)p; break;
    default: abort();
    }
    trace_memory_region_ram_device_read(-1, mr, addr, data, size);
    return data;
}

static void ram_device_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    MemoryRegion *mr = (MemoryRegion *)opaque;
    // Traced before the store, whereas the read is traced after its load, because just then does
    // it have a value to show.
    trace_memory_region_ram_device_write(-1, mr, addr, data, size);
    uint8_t *p = (uint8_t *)yavo_map_ram_ptr(mr->ram_block, addr);
    switch (size) {
    case 1: *(volatile uint8_t *)p = (uint8_t)data; return;
    case 2: *(volatile uint16_t *)p = (uint16_t)data; return;
    case 4: *(volatile uint32_t *)p = (uint32_t)data; return;
    case 8: *(volatile uint64_t *)p = data; return;
    }
    abort();
}

// A load or store that crosses the end of a RAM device's section is
// dispatched whole: refuse the part that would leave the device's memory.
static bool ram_device_accepts(void *opaque, hwaddr addr, unsigned size, bool, MemAccessAttrs)
{
    MemoryRegion *mr = (MemoryRegion *)opaque;
    // The sum is made in 128 bits so that it cannot wrap at the top of the 64-bit range. In a
    // region of 0x1000 bytes, offset 0xFFC with size 8 gives 0x1004 and is refused; size 4 gives
    // 0x1000 and passes.
    return (Int128)addr + size <= mr->size;
}

// With implementation sizes of 1 to 8 and unaligned allowed, the dispatcher passes a power-of-two
// access on as one call instead of cutting it up.
const MemoryRegionAccessOps ram_device_mem_ops = {
    .read = ram_device_read,
    .write = ram_device_write,
    .read_with_attrs = nullptr,
    .write_with_attrs = nullptr,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 8, true, ram_device_accepts},
    .impl = {1, 8, true},
};

// ---------------------------------------------------------------------------
// Region initialisers

void memory_region_ref(MemoryRegion *mr)
{
    // Regions live as long as their owners: a reference on a region is one
    // on its owner.
    if (mr && mr->owner) {
        // A region without an owner is not counted at all, so its creator has to keep it alive for
        // as long as a view or a space uses it.
        object_ref(mr->owner);
    }
}

// Must pair with memory_region_ref. The count lives on the owner, so dropping the last reference
// can destroy the owner and the region with it.
void memory_region_unref(MemoryRegion *mr)
{
    if (mr && mr->owner) {
        object_unref(mr->owner);
    }
}

Object *memory_region_owner(MemoryRegion *mr)
{
    // Returns the parent in the object tree, not mr->owner. For a named region created without an
    // owner that is the unattached container when a machine exists, so the two can differ.
    return OBJECT(mr)->parent;
}

// "/", "[", "\" and "]" would end or split a property name.
static char *memory_region_escape_name(const char *name)
{
    // The name "pci/bar[0]" comes out as "pci\x2fbar\x5b0\x5d". The caller frees the result with
    // g_free.
    GString *out = g_string_new(nullptr);
    for (const char *p = name; *p; p++) {
        if (*p == '/' || *p == '[' || *p == '\\' || *p == ']') {
            g_string_append_printf(out, "\\x%02x", (unsigned char)*p);
        } else {
            g_string_append_c(out, *p);
        }
    }
    return g_string_free(out, false);
}

// Common part of memory_region_init and memory_region_init_iommu, which differ in the type they
// initialise. It must run after object_initialize, since it fills fields of the object made there.
static void memory_region_do_init(MemoryRegion *mr, Object *owner, const char *name,
                                  uint64_t size)
{
    // UINT64_MAX stands for the full 2^64 bytes, which a 64-bit argument cannot express;
    // memory_region_size converts back the same way. A region of exactly 2^64 - 1 bytes therefore
    // cannot be requested.
    mr->size = size == UINT64_MAX ? int128_2_64() : (Int128)size;
    mr->name = g_strdup(name);
    mr->owner = owner;
    // Stays null when the owner is not a device. Then there is no guard either, and
    // access_with_adjusted_size does not check for re-entry.
    mr->owner_device = owner ? (DeviceState *)object_dynamic_cast(owner, TYPE_DEVICE) : nullptr;
    if (mr->owner_device) {
        // The device record keeps its engaged-in-I/O flag as a plain bool.
        static_assert(sizeof(MemReentrancyGuard) == sizeof(bool));
        // The regions of one device share this flag, so a callback of one region that comes back
        // into another region of the same device is caught too.
        mr->owner_guard = reinterpret_cast<MemReentrancyGuard *>(
            &mr->owner_device->mem_reentrancy_guard);
    }
    // A nameless region is not put into the object tree, and its creator keeps the initial
    // reference.
    if (!name) {
        return;
    }
    Object *parent = owner;
    if (!parent) {
        // Without a machine there is no "unattached" container: the
        // creator's reference keeps the region.
        parent = object_resolve_path("/machine/unattached", nullptr);
    }
    if (parent) {
        // Escaping the name first leaves the appended [*] as the only brackets in the property
        // name.
        char *escaped = memory_region_escape_name(name);
        char *child = g_strdup_printf("%s[*]", escaped);
        object_property_add_child(parent, child, OBJECT(mr));
        // The child property now holds the region, so the creator's reference is given up. From
        // here on, removing the child can finalize the region.
        object_unref(OBJECT(mr));
        g_free(child);
        g_free(escaped);
    }
}

// The result is a plain container until a caller adds more: leaf is not set, so it renders its
// subregions and nothing of its own.
void memory_region_init(MemoryRegion *mr, Object *owner, const char *name, uint64_t size)
{
    object_initialize(mr, sizeof(*mr), TYPE_MEMORY_REGION);
    memory_region_do_init(mr, owner, name, size);
}

void memory_region_init_io(MemoryRegion *mr, Object *owner, const MemoryRegionAccessOps *ops,
                           void *opaque, const char *name, uint64_t size)
{
    // Operations that implement unaligned accesses must also declare them valid, otherwise
    // memory_region_access_valid would refuse such an access before a callback could see it.
    assert(!ops || !(ops->impl.unaligned && !ops->valid.unaligned));
    memory_region_init(mr, owner, name, size);
    // The table is kept by pointer, not copied, so it has to outlive the region.
    mr->ops = ops ? ops : &unassigned_mem_ops;
    mr->opaque = opaque;
    // A leaf has content of its own: addresses inside it that no subregion claims are served by it
    // and not left to regions of lower priority.
    mr->leaf = true;
}

static void memory_region_destructor_ram(MemoryRegion *mr)
{
    yavo_ram_free(mr->ram_block);
    mr->ram_block = nullptr;
}

// Takes a region whose RAM could not be allocated back out of the object tree and sets its size to
// zero, so that it would render nothing. A region that was not put into the tree, for want of a
// name or a parent, skips the second step.
static void memory_region_alloc_failed(MemoryRegion *mr)
{
    mr->size = 0;
    if (OBJECT(mr)->parent) {
        // The caller still holds its storage: it keeps one reference.
        object_ref(OBJECT(mr));
        object_unparent(OBJECT(mr));
    }
}

// Allocates plain RAM without registering it for migration; memory_region_init_ram and its
// guest-memfd variant do that once this has succeeded.
bool memory_region_init_ram_flags_nomigrate(MemoryRegion *mr, Object *owner, const char *name,
                                            uint64_t size, uint32_t ram_flags, Error **errp)
{
    memory_region_init(mr, owner, name, size);
    mr->ram = true;
    mr->leaf = true;
    mr->destructor = memory_region_destructor_ram;
    // The caller may pass a null errp, so failure has to be detected through a local error and
    // handed on afterwards.
    Error *err = nullptr;
    mr->ram_block = yavo_ram_alloc(size, ram_flags, mr, &err);
    if (err) {
        memory_region_alloc_failed(mr);
        error_propagate(errp, err);
        return false;
    }
    return true;
}

// Differs from the fixed-size path in giving the block a maximum size and a resize callback, for
// later calls of memory_region_ram_resize. It does not register the block for migration.
bool memory_region_init_resizeable_ram(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, uint64_t max_size, RamResizedFn resized,
                                       Error **errp)
{
    memory_region_init(mr, owner, name, size);
    mr->ram = true;
    mr->leaf = true;
    mr->destructor = memory_region_destructor_ram;
    Error *err = nullptr;
    mr->ram_block = yavo_ram_alloc_resizeable(size, max_size, resized, mr, &err);
    if (err) {
        memory_region_alloc_failed(mr);
        error_propagate(errp, err);
        return false;
    }
    return true;
}

bool memory_region_init_ram_from_fd(MemoryRegion *, Object *, const char *, uint64_t, uint32_t,
                                    int, uint64_t, Error **errp)
{
    // Fails before the region is touched, so after this call the caller's storage is still
    // uninitialised and must not be used as a region.
    error_setg(errp, "memory_region_init_ram_from_fd is not supported on this platform");
    return false;
}

// Wraps memory that the caller already has. There is no way to return a failure: errors go to
// error_fatal, which ends the process.
void memory_region_init_ram_ptr(MemoryRegion *mr, Object *owner, const char *name,
                                uint64_t size, void *ptr)
{
    memory_region_init(mr, owner, name, size);
    mr->ram = true;
    mr->leaf = true;
    mr->destructor = memory_region_destructor_ram;
    assert(ptr != nullptr);
    mr->ram_block = yavo_ram_alloc_from_ptr(size, ptr, mr, &error_fatal);
}

void memory_region_init_ram_device_ptr(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, void *ptr)
{
    // Must come first: it initialises the object, which sets ops to the unassigned default and
    // would undo the assignments below.
    memory_region_init_ram_ptr(mr, owner, name, size, ptr);
    mr->ram_device = true;
    mr->ops = &ram_device_mem_ops;
    mr->opaque = mr;
}

// Shows the part of orig that begins at offset. An alias has no content, so rendering and dispatch
// follow the pointer. No reference on orig is taken here, and its mapped_via_alias count rises
// when the alias is added to a container, not now.
void memory_region_init_alias(MemoryRegion *mr, Object *owner, const char *name,
                              MemoryRegion *orig, hwaddr offset, uint64_t size)
{
    memory_region_init(mr, owner, name, size);
    mr->alias = orig;
    mr->alias_offset = offset;
}

void memory_region_init_iommu(void *iommu_mr, size_t instance_size, const char *mrtypename,
                              Object *owner, const char *name, uint64_t size)
{
    // The caller names a concrete type, since the IOMMU base type is abstract. The storage must
    // hold instance_size bytes and begin with the MemoryRegion, or the casts below would not hold.
    object_initialize(iommu_mr, instance_size, mrtypename);
    MemoryRegion *mr = (MemoryRegion *)iommu_mr;
    memory_region_do_init(mr, owner, name, size);
    IommuRegion *iommu = (IommuRegion *)iommu_mr;
    mr->leaf = true;
    iommu->iommu_notify = nullptr;
}

bool memory_region_init_ram(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp)
{
    if (!memory_region_init_ram_flags_nomigrate(mr, owner, name, size, 0, errp)) {
        return false;
    }
    // The block must exist before it is registered, which is why a failed allocation returns
    // above. The device is null when the owner is not one.
    vmstate_register_ram(mr, mr->owner_device);
    return true;
}

bool memory_region_init_ram_guest_memfd(MemoryRegion *mr, Object *owner, const char *name,
                                        uint64_t size, Error **errp)
{
    // RAM_GUEST_MEMFD is the one difference from memory_region_init_ram;
    // memory_region_has_guest_memfd later tells whether the block carries such a descriptor.
    if (!memory_region_init_ram_flags_nomigrate(mr, owner, name, size, RAM_GUEST_MEMFD, errp)) {
        return false;
    }
    vmstate_register_ram(mr, mr->owner_device);
    return true;
}

bool memory_region_init_rom(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp)
{
    if (!memory_region_init_ram(mr, owner, name, size, errp)) {
        return false;
    }
    // Written directly and not through memory_region_set_readonly: a region that was just
    // initialised is not mapped, so no view has to be rebuilt.
    mr->readonly = true;
    return true;
}

// Builds a region with both a RAM block and operations. It starts in romd mode, because the
// instance initialiser sets romd, and memory_region_rom_device_set_romd switches it later. mr->ram
// stays unset, so code that needs the memory has to test ram_block.
bool memory_region_init_rom_device(MemoryRegion *mr, Object *owner,
                                   const MemoryRegionAccessOps *ops, void *opaque,
                                   const char *name, uint64_t size, Error **errp)
{
    assert(ops);
    assert(!(ops->impl.unaligned && !ops->valid.unaligned));
    memory_region_init(mr, owner, name, size);
    mr->ops = ops;
    mr->opaque = opaque;
    mr->leaf = true;
    mr->destructor = memory_region_destructor_ram;
    Error *err = nullptr;
    mr->ram_block = yavo_ram_alloc(size, 0, mr, &err);
    if (err) {
        memory_region_alloc_failed(mr);
        error_propagate(errp, err);
        return false;
    }
    mr->rom_device = true;
    vmstate_register_ram(mr, mr->owner_device);
    return true;
}

const char *memory_region_name(const MemoryRegion *mr)
{
    // A region created without a name takes the last component of its object path on first use and
    // keeps a copy, hence the cast that drops const. Without a path it reports an empty string and
    // tries again on the next call.
    if (!mr->name) {
        const char *component = object_get_canonical_path_component(OBJECT(mr));
        if (!component) {
            return "";
        }
        ((MemoryRegion *)mr)->name = g_strdup(component);
    }
    return mr->name;
}

uint64_t memory_region_size(const MemoryRegion *mr)
{
    // The full 2^64 does not fit in the return type and is reported as UINT64_MAX, the same value
    // that memory_region_init takes for it.
    if (mr->size == int128_2_64()) {
        return UINT64_MAX;
    }
    return int128_get64(mr->size);
}

// ---------------------------------------------------------------------------
// Subregions and setters

static void adjust_alias_count(MemoryRegion *sub, int delta)
{
    // Counts along the whole chain: mapping an alias of an alias makes both targets visible.
    // Adding and removing an alias must change the same chain by +1 and -1, or the assertion below
    // fails.
    for (MemoryRegion *a = sub->alias; a; a = a->alias) {
        a->mapped_via_alias += delta;
        assert(a->mapped_via_alias >= 0);
    }
}

// Whether MR can show up in a flat view at all. An empty region renders
// nothing wherever it sits, so adding, removing or moving one (a closed
// PCI bridge window following its base register) leaves every view as it
// is and needs no new one.
static bool memory_region_renders(const MemoryRegion *mr)
{
    // The enabled flag and size are those of the region itself; whether its containers are enabled
    // is for the caller to test.
    return mr->enabled && mr->size != 0;
}

// Whether some address space can reach MR: MR or one of its containers is
// an address space's root, the start of an alias chain an address space
// begins with, or the target of a mapped alias. Flat views are rendered
// from the roots only, so a change inside a tree none of them reaches (a
// BAR being filled before it is mapped, an alias set up before it is
// added) leaves every view as it is; the rebuild comes when the tree is
// mapped. The answer errs on the side of reachable.
static bool memory_region_reachable(const MemoryRegion *mr)
{
    for (const MemoryRegion *r = mr; r; r = r->container) {
        // A mapped alias counts without a check that its own container can be reached. That may
        // cause a needless rebuild but does not miss a needed one.
        if (r->mapped_via_alias) {
            return true;
        }
    }
    for (guint i = 0; memory_address_spaces && i < memory_address_spaces->len; i++) {
        auto *as = (GuestAddressSpace *)g_ptr_array_index(memory_address_spaces, i);
        // The root of a space may itself be an alias. Setting a root does not go through
        // adjust_alias_count, so its chain has to be followed here.
        for (const MemoryRegion *a = as->root; a; a = a->alias) {
            for (const MemoryRegion *r = mr; r; r = r->container) {
                if (r == a) {
                    return true;
                }
            }
        }
    }
    return false;
}

static void memory_region_update_container_subregions(MemoryRegion *subregion)
{
    MemoryRegion *mr = subregion->container;
    memory_region_transaction_begin();
    // A region with the same owner as its container takes no reference, as the owner would then
    // keep itself alive. memory_region_del_subregion must apply the same test.
    if (subregion->owner != mr->owner) {
        memory_region_ref(subregion);
    }
    if (!mr->subregions) {
        mr->subregions = g_ptr_array_new();
    }
    guint i;
    for (i = 0; i < mr->subregions->len; i++) {
        MemoryRegion *other = (MemoryRegion *)g_ptr_array_index(mr->subregions, i);
        // Keeps the list in descending priority with the newest first among equals, so the newest
        // wins an overlap. With priorities 10, 0, 0 in the list, a new region of priority 0 goes
        // in at index 1.
        if (subregion->priority >= other->priority) {
            break;
        }
    }
    g_ptr_array_insert(mr->subregions, (gint)i, subregion);
    memory_region_update_pending |=
        mr->enabled && memory_region_renders(subregion) && memory_region_reachable(mr);
    memory_region_transaction_commit();
}

static void memory_region_add_subregion_common(MemoryRegion *mr, hwaddr offset,
                                               MemoryRegion *subregion)
{
    // A region has at most one container. To show it in a second place, map an alias of it.
    assert(!subregion->container);
    subregion->container = mr;
    adjust_alias_count(subregion, 1);
    // Address and priority have to be set before the insertion, which sorts by priority and whose
    // commit may render the region at once.
    subregion->addr = offset;
    memory_region_update_container_subregions(subregion);
}

void memory_region_add_subregion(MemoryRegion *mr, hwaddr offset, MemoryRegion *subregion)
{
    subregion->priority = 0;
    memory_region_add_subregion_common(mr, offset, subregion);
}

// Negative priorities are possible and put a region behind those added with
// memory_region_add_subregion, which uses priority 0.
void memory_region_add_subregion_overlap(MemoryRegion *mr, hwaddr offset,
                                         MemoryRegion *subregion, int priority)
{
    subregion->priority = priority;
    memory_region_add_subregion_common(mr, offset, subregion);
}

void memory_region_del_subregion(MemoryRegion *mr, MemoryRegion *subregion)
{
    memory_region_transaction_begin();
    assert(subregion->container == mr);
    subregion->container = nullptr;
    adjust_alias_count(subregion, -1);
    g_ptr_array_remove(mr->subregions, subregion);
    if (subregion->owner != mr->owner) {
        memory_region_unref(subregion);
    }
    // Reachability is asked of the container, because the subregion's link to it is already
    // cleared and a walk up from the subregion would no longer get there.
    memory_region_update_pending |=
        mr->enabled && memory_region_renders(subregion) && memory_region_reachable(mr);
    memory_region_transaction_commit();
}

void memory_region_set_enabled(MemoryRegion *mr, bool enabled)
{
    if (enabled == mr->enabled) {
        return;
    }
    memory_region_transaction_begin();
    mr->enabled = enabled;
    // Switching on and switching off both change the views, so the enabled flag is not part of
    // this test as it is in the other setters.
    memory_region_update_pending |= memory_region_reachable(mr);
    memory_region_transaction_commit();
}

void memory_region_set_size(MemoryRegion *mr, uint64_t size)
{
    // Converted before the comparison, so that setting UINT64_MAX on a region that already spans
    // 2^64 bytes is seen as no change.
    Int128 s = size == UINT64_MAX ? int128_2_64() : (Int128)size;
    if (s == mr->size) {
        return;
    }
    memory_region_transaction_begin();
    mr->size = s;
    memory_region_update_pending |= memory_region_reachable(mr);
    memory_region_transaction_commit();
}

// Makes a setter for a flag that is copied into flat ranges. An unchanged value does nothing, and
// a change in a disabled or unreachable region is stored without a rebuild, since the flag is read
// again when the region is next rendered.
#define DEFINE_FLAG_SETTER(fn, field)                                          \
    void fn(MemoryRegion *mr, bool value)                                      \
    {                                                                          \
        if (mr->field == value) {                                              \
            return;                                                            \
        }                                                                      \
        memory_region_transaction_begin();                                     \
        mr->field = value;                                                     \
        memory_region_update_pending |= mr->enabled && memory_region_reachable(mr); \
        memory_region_transaction_commit();                                    \
    }

DEFINE_FLAG_SETTER(memory_region_set_readonly, readonly)
DEFINE_FLAG_SETTER(memory_region_set_nonvolatile, nonvolatile)
DEFINE_FLAG_SETTER(memory_region_rom_device_set_romd, romd)
DEFINE_FLAG_SETTER(memory_region_set_unmergeable, unmergeable)

void memory_region_set_alias_offset(MemoryRegion *mr, hwaddr offset)
{
    assert(mr->alias);
    if (offset == mr->alias_offset) {
        return;
    }
    memory_region_transaction_begin();
    mr->alias_offset = offset;
    // The offset decides which bytes of the target appear, so every visible range under the alias
    // changes its offset_in_region and the view has to be made again.
    memory_region_update_pending |= memory_region_renders(mr) && memory_region_reachable(mr);
    memory_region_transaction_commit();
}

void memory_region_set_address(MemoryRegion *mr, hwaddr addr)
{
    if (addr == mr->addr) {
        return;
    }
    MemoryRegion *container = mr->container;
    // An unmapped region just stores the address; adding it to a container later replaces the
    // value with the offset given then.
    if (!container) {
        mr->addr = addr;
        return;
    }
    // The outer transaction joins the removal and the insertion, so listeners see one move and not
    // a state in which the region is gone.
    memory_region_transaction_begin();
    // The removal may drop the container's reference, which can be the last one on the owner. This
    // one keeps the region alive until it is back in the list.
    memory_region_ref(mr);
    memory_region_del_subregion(container, mr);
    // The priority is kept, but the region now comes ahead of others with the same priority,
    // because an insertion goes in front of its equals.
    memory_region_add_subregion_overlap(container, addr, mr, mr->priority);
    memory_region_unref(mr);
    memory_region_transaction_commit();
}

void memory_region_set_flush_coalesced(MemoryRegion *mr)
{
    mr->flush_coalesced = true;
}

void memory_region_clear_flush_coalesced(MemoryRegion *mr)
{
    // memory_region_add_coalescing sets the flag as well, so it has to stay for as long as
    // coalesced ranges are left.
    if (!mr->coalesced_ranges) {
        mr->flush_coalesced = false;
    }
}

void memory_region_enable_lockless_io(MemoryRegion *mr)
{
    // Without the big lock two threads can be in the region at once. The owner's engaged flag
    // would take the second one for a re-entry and refuse it, so the guard is switched off
    // together with the lock.
    mr->lockless_io = true;
    mr->reentrancy_guard_off = true;
}

void memory_region_set_skip_iommu_map(MemoryRegion *mr, bool skip)
{
    mr->skip_iommu_map = skip;
}

bool memory_region_skip_iommu_map(const MemoryRegion *mr)
{
    // The flag counts for RAM devices alone; on another kind of region it can be set but has no
    // effect here.
    return mr->ram_device && mr->skip_iommu_map;
}

bool memory_region_is_mapped(const MemoryRegion *mr)
{
    // The root of an address space that is neither contained nor aliased reports false, although
    // it is in use.
    return mr->container || mr->mapped_via_alias;
}

bool memory_region_is_iommu(MemoryRegion *mr)
{
    while (mr->alias) {
        mr = mr->alias;
    }
    return mr->iommu;
}

bool memory_region_is_protected(const MemoryRegion *mr)
{
    return mr->ram && mr->ram_block && (mr->ram_block->flags & RAM_PROTECTED);
}

bool memory_region_has_guest_memfd(const MemoryRegion *mr)
{
    // Zero is a valid file descriptor, so the test is for a non-negative value.
    return mr->ram_block && mr->ram_block->guest_memfd >= 0;
}

void *memory_region_get_ram_ptr(MemoryRegion *mr)
{
    // Offsets add up along the chain: an alias with offset 0x1000 into an alias with offset 0x200
    // into RAM gives RAM offset 0x1200. The chain must end in a region with a RAM block.
    RCU_READ_LOCK_GUARD();
    hwaddr offset = 0;
    while (mr->alias) {
        offset += mr->alias_offset;
        mr = mr->alias;
    }
    assert(mr->ram_block);
    return yavo_map_ram_ptr(mr->ram_block, offset);
}

int memory_region_get_fd(MemoryRegion *mr)
{
    RCU_READ_LOCK_GUARD();
    while (mr->alias) {
        mr = mr->alias;
    }
    return mr->ram_block ? mr->ram_block->fd : -1;
}

ram_addr_t memory_region_get_ram_addr(const MemoryRegion *mr)
{
    // Does not follow aliases, unlike memory_region_get_ram_ptr: an alias has no block of its own
    // and yields RAM_ADDR_INVALID.
    return mr->ram_block ? mr->ram_block->offset : RAM_ADDR_INVALID;
}

MemoryRegion *memory_region_from_host(void *ptr, ram_addr_t *offset)
{
    // Gives null when the pointer belongs to no RAM block. No reference is taken on the region
    // that is returned.
    RAMBlock *block = yavo_ram_block_from_host(ptr, false, offset);
    return block ? block->mr : nullptr;
}

void memory_region_ram_resize(MemoryRegion *mr, uint64_t newsize, Error **errp)
{
    assert(mr->ram_block);
    yavo_ram_resize(mr->ram_block, newsize, errp);
}

void memory_region_msync(MemoryRegion *mr, hwaddr addr, hwaddr size)
{
    if (mr->ram_block) {
        yavo_ram_msync(mr->ram_block, addr, size);
    }
}

void memory_region_writeback(MemoryRegion *mr, hwaddr addr, hwaddr size)
{
    // Tests the raw field, which does not contain the migration and code bits that
    // memory_region_get_dirty_log_mask adds, so global tracking alone does not cause a write-back.
    if (mr->dirty_log_mask) {
        memory_region_msync(mr, addr, size);
    }
}

const char *memory_region_type(MemoryRegion *mr)
{
    while (mr->alias) {
        mr = mr->alias;
    }
    // The order of the tests matters: a RAM device also has ram set and would be reported as plain
    // "ram" if that test came first.
    if (mr->ram_device) {
        return "ramd";
    }
    if (memory_region_is_romd(mr)) {
        return "romd";
    }
    if (memory_region_is_rom(mr)) {
        return "rom";
    }
    if (mr->ram) {
        return "ram";
    }
    // A region without content of its own is a container wherever it is
    // mapped; everything else serves accesses through its operations.
    if (!mr->leaf) {
        return "container";
    }
    return "i/o";
}

static void memory_region_clear_coalescing_ranges(MemoryRegion *mr);

static void memory_region_finalize(Object *obj)
{
    MemoryRegion *mr = (MemoryRegion *)obj;
    // Disabling first means that neither the removal from the container nor that of the subregions
    // below flags a topology update, as each of them asks for an enabled region.
    mr->enabled = false;
    memory_region_transaction_begin();
    if (mr->container) {
        // A container with another owner would hold a reference on this region's owner, so the
        // region can be finalized while still mapped just when the two owners are the same.
        assert(mr->container->owner == mr->owner);
        memory_region_del_subregion(mr->container, mr);
    }
    // Index 0 is taken each time because a removal shifts the rest of the list down.
    while (mr->subregions && mr->subregions->len) {
        memory_region_del_subregion(mr, (MemoryRegion *)g_ptr_array_index(mr->subregions, 0));
    }
    memory_region_transaction_commit();
    if (mr->destructor) {
        mr->destructor(mr);
    }
    memory_region_clear_coalescing_ranges(mr);
    g_free(mr->name);
    mr->name = nullptr;
    g_free(mr->ioeventfds);
    mr->ioeventfds = nullptr;
    mr->ioeventfd_nb = 0;
    if (mr->rdm) {
        object_unref(OBJECT(mr->rdm));
        mr->rdm = nullptr;
    }
    if (mr->subregions) {
        g_ptr_array_free(mr->subregions, true);
        mr->subregions = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Flat views

static void flatview_insert(FlatView *view, unsigned pos, const FlatViewRange *range)
{
    // The capacity goes 10, 20, 40 and so on, which keeps the number of reallocations small while
    // a view grows one range at a time.
    if (view->nr == view->nr_allocated) {
        view->nr_allocated = std::max(2 * view->nr, 10u);
        view->ranges = g_renew(FlatViewRange, view->ranges, view->nr_allocated);
    }
    memmove(view->ranges + pos + 1, view->ranges + pos, (view->nr - pos) * sizeof(FlatViewRange));
    view->ranges[pos] = *range;
    // Each range holds a reference on its region's owner. It is dropped when the range is merged
    // into its neighbour or when the view is destroyed.
    memory_region_ref(range->mr);
    view->nr++;
}

// Renders a region and what lies below it into the gaps still free in the view. The base is where
// the container starts, and the clip is the window that the containers leave open. Whatever was
// rendered earlier keeps its addresses, so subregions come before the region holding them and high
// priorities before low ones. The three attributes are passed down: once set on a container or
// alias, they apply to all below it.
static void render_memory_region(FlatView *view, MemoryRegion *mr, __int128 base,
                                 __int128 clip_start, __int128 clip_end, bool readonly,
                                 bool nonvolatile, bool unmergeable)
{
    if (!mr->enabled) {
        return;
    }
    base += mr->addr;
    readonly |= mr->readonly;
    nonvolatile |= mr->nonvolatile;
    unmergeable |= mr->unmergeable;

    __int128 start = std::max(base, clip_start);
    __int128 end = std::min(base + s128(mr->size), clip_end);
    // Ends the descent for empty regions and for those that lie wholly outside the window.
    if (start >= end) {
        return;
    }
    clip_start = start;
    clip_end = end;

    if (mr->alias) {
        // The callee adds the target's own address again, so it is taken off here. An alias at
        // 0x8000 with offset 0x100 into a target at 0x300 passes 0x7C00; the callee makes that
        // 0x7F00, and target offset 0x100 lands on 0x8000.
        render_memory_region(view, mr->alias, base - (__int128)mr->alias->addr - mr->alias_offset,
                             clip_start, clip_end, readonly, nonvolatile, unmergeable);
        return;
    }
    if (mr->subregions) {
        for (guint k = 0; k < mr->subregions->len; k++) {
            render_memory_region(view, (MemoryRegion *)g_ptr_array_index(mr->subregions, k), base,
                                 clip_start, clip_end, readonly, nonvolatile, unmergeable);
        }
    }
    // A container has nothing of its own to show, so addresses that no subregion claimed stay open
    // for regions rendered later.
    if (!mr->leaf) {
        return;
    }

    FlatViewRange fr{};
    fr.mr = mr;
    fr.dirty_log_mask = memory_region_get_dirty_log_mask(mr);
    fr.romd = mr->romd;
    fr.readonly = readonly;
    fr.nonvolatile = nonvolatile;
    fr.unmergeable = unmergeable;

    // Fills the gaps from left to right. Take a region at 0x1000 of size 0x3000 and an existing
    // range 0x2000-0x2FFF: the loop inserts 0x1000-0x1FFF at region offset 0, steps over the
    // existing range, and the tail after the loop inserts 0x3000-0x3FFF at region offset 0x2000.
    __int128 cur = clip_start;
    __int128 remain = clip_end - clip_start;
    hwaddr offset_in_region = (hwaddr)(clip_start - base);
    // Ranges that end at or before the clip cannot matter: start after them.
    unsigned lo = 0, hi = view->nr;
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        if (s128(view->ranges[mid].addr.start + view->ranges[mid].addr.size) <= cur) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    unsigned i = lo;
    while (i < view->nr && remain > 0) {
        __int128 rs = s128(view->ranges[i].addr.start);
        __int128 re = rs + s128(view->ranges[i].addr.size);
        if (cur >= re) {
            i++;
            continue;
        }
        // Free space before range i. After the insertion i is moved on by one so that it names the
        // old range again, which rs and re still describe.
        if (cur < rs) {
            __int128 now = std::min(remain, rs - cur);
            fr.offset_in_region = offset_in_region;
            fr.addr.start = (Int128)cur;
            fr.addr.size = (Int128)now;
            flatview_insert(view, i, &fr);
            i++;
            cur += now;
            offset_in_region += (hwaddr)now;
            remain -= now;
        }
        // This part is hidden by the existing range. The region offset has to advance with the
        // address, or later pieces would show the wrong bytes.
        __int128 now = std::min(remain, re - cur);
        cur += now;
        offset_in_region += (hwaddr)now;
        remain -= now;
        i++;
    }
    // What is left lies beyond the last range that was looked at and becomes one piece.
    if (remain > 0) {
        fr.offset_in_region = offset_in_region;
        fr.addr.start = (Int128)cur;
        fr.addr.size = (Int128)remain;
        flatview_insert(view, i, &fr);
    }
}

static bool can_merge(const FlatViewRange *r1, const FlatViewRange *r2)
{
    // Touching addresses are not enough; the second range must also continue the first inside the
    // region. Two neighbours that both show offset 0 of one region stay apart, and so does a pair
    // in which either side is marked unmergeable.
    return r1->addr.start + r1->addr.size == r2->addr.start && r1->mr == r2->mr &&
           (Int128)r1->offset_in_region + r1->addr.size == (Int128)r2->offset_in_region &&
           r1->dirty_log_mask == r2->dirty_log_mask && r1->romd == r2->romd &&
           r1->readonly == r2->readonly && r1->nonvolatile == r2->nonvolatile &&
           !r1->unmergeable && !r2->unmergeable;
}

static void flatview_simplify(FlatView *view)
{
    // Compacts in place. The write index does not pass the read index, so no range is overwritten
    // before it was looked at.
    unsigned out = 0;
    for (unsigned i = 0; i < view->nr; i++) {
        if (out > 0 && can_merge(&view->ranges[out - 1], &view->ranges[i])) {
            view->ranges[out - 1].addr.size += view->ranges[i].addr.size;
            // The range that was absorbed gives up its reference; the surviving one keeps its own.
            memory_region_unref(view->ranges[i].mr);
        } else {
            view->ranges[out++] = view->ranges[i];
        }
    }
    view->nr = out;
}

static FlatView *flatview_new(MemoryRegion *root)
{
    static uint64_t next_serial;
    FlatView *view = g_new0(FlatView, 1);
    // The first reference belongs to the caller; generate_memory_topology passes it on to the
    // flat_views table.
    view->ref = 1;
    view->serial = __atomic_add_fetch(&next_serial, 1, __ATOMIC_RELAXED);
    view->root = root;
    memory_region_ref(root);
    trace_flatview_new(view, root);
    return view;
}

// Runs when no reader can see the view any more: from an RCU callback, or directly for a view that
// was not published.
static void flatview_destroy(FlatView *view)
{
    trace_flatview_destroy(view, view->root);
    // Null for a view that generate_memory_topology throws away before it has built a dispatch
    // tree for it.
    if (view->dispatch) {
        address_space_dispatch_free(view->dispatch);
    }
    for (unsigned i = 0; i < view->nr; i++) {
        memory_region_unref(view->ranges[i].mr);
    }
    g_free(view->ranges);
    memory_region_unref(view->root);
    g_free(view);
}

bool flatview_ref(FlatView *view)
{
    // A count of zero is final, because the view is already queued for destruction, so the
    // reference is refused and not revived. A failed exchange stores the current count in old, and
    // the loop tests that again.
    int32_t old = __atomic_load_n(&view->ref, __ATOMIC_RELAXED);
    while (old != 0) {
        if (__atomic_compare_exchange_n(&view->ref, &old, old + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
            return true;
        }
    }
    return false;
}

void flatview_unref(FlatView *view)
{
    // Reaching zero just queues the destruction: a reader in an RCU section may still be using a
    // pointer it loaded earlier.
    if (__atomic_sub_fetch(&view->ref, 1, __ATOMIC_ACQ_REL) == 0) {
        trace_flatview_destroy_rcu(view, view->root);
        assert(view->root);
        call_rcu(view, flatview_destroy, rcu);
    }
}

static void flatviews_init(void)
{
    // Does nothing when a table exists. The commit sets the pointer to null first in order to get
    // a fresh table.
    if (flat_views) {
        return;
    }
    flat_views = new std::unordered_map<MemoryRegion *, FlatView *>();
    if (!empty_view) {
        empty_view = flatview_new(nullptr);
        empty_view->dispatch = address_space_dispatch_new(empty_view);
        address_space_dispatch_compact(empty_view->dispatch);
    }
    // The table gets a reference of its own, as for its other entries, so throwing away a table
    // does not take empty_view with it.
    flatview_ref(empty_view);
    (*flat_views)[nullptr] = empty_view;
}

// Steps down through regions that merely wrap another one, so that spaces with different wrappers
// around the same region arrive at the same root and share a view. Null means that nothing enabled
// was found, which maps to empty_view.
static MemoryRegion *memory_region_get_flatview_root(MemoryRegion *mr)
{
    while (mr && mr->enabled) {
        if (mr->alias) {
            // The alias shows its target from the start and in full length; with an offset or a
            // smaller size it has to stay the root itself.
            if (!mr->alias_offset && mr->size >= mr->alias->size) {
                mr = mr->alias;
                continue;
            }
        } else if (!mr->leaf) {
            unsigned found = 0;
            MemoryRegion *child = nullptr;
            if (mr->subregions) {
                for (guint k = 0; k < mr->subregions->len; k++) {
                    MemoryRegion *c = (MemoryRegion *)g_ptr_array_index(mr->subregions, k);
                    if (c->enabled) {
                        found++;
                        child = c;
                    }
                }
            }
            if (found == 0) {
                return nullptr;
            }
            // The lone enabled child must start at 0 and fit in the container. Otherwise the
            // container shifts or clips it, and skipping the container would give a different map.
            if (found == 1 && child->addr == 0 && child->size <= mr->size) {
                mr = child;
                continue;
            }
        }
        return mr;
    }
    return nullptr;
}

enum class ViewChange {
    none,       // every address maps the same way, dirty logging included
    attributes, // the same ranges; only attributes the dispatch does not
                // hold (ROM-device mode, dirty logging) differ
    map,
};

// Compares two views of the same root range by range. Both are simplified, so equal maps have
// equal counts and line up by index.
static ViewChange flatview_change(const FlatView *a, const FlatView *b)
{
    if (a->nr != b->nr) {
        return ViewChange::map;
    }
    ViewChange change = ViewChange::none;
    for (unsigned i = 0; i < a->nr; i++) {
        const FlatViewRange *x = &a->ranges[i], *y = &b->ranges[i];
        if (x->mr != y->mr || x->addr.start != y->addr.start || x->addr.size != y->addr.size ||
            x->offset_in_region != y->offset_in_region || x->readonly != y->readonly ||
            x->nonvolatile != y->nonvolatile || x->unmergeable != y->unmergeable) {
            return ViewChange::map;
        }
        if (x->romd != y->romd || x->dirty_log_mask != y->dirty_log_mask) {
            // Does not end the loop, because a later range may still differ in its mapping, and
            // that outranks a change of attributes.
            change = ViewChange::attributes;
        }
    }
    return change;
}

uint64_t flatview_rebuilds, flatview_reuses, flatview_clones;

// The view of ROOT as the regions are now. PREVIOUS is the view of the
// same root before this transaction: when it maps everything the same way
// it is kept (the address spaces on it see no change at all); when only a
// ROM device's mode or dirty logging differs (a flash chip between its
// array and command modes), the new view copies its dispatch tree instead
// of building one, the costly part of a new view.
static FlatView *generate_memory_topology(MemoryRegion *root, FlatView *previous = nullptr)
{
    flatviews_init();
    FlatView *view = flatview_new(root);
    if (root) {
        render_memory_region(view, root, 0, 0, s128(int128_2_64()), false, false, false);
    }
    // Must come before the comparison, since the previous view is in merged form too.
    flatview_simplify(view);
    // Without a previous view of this very root, or when it has no dispatch tree, there is nothing
    // to take over and the view counts as changed.
    ViewChange change = previous && previous->root == root && previous->dispatch
                            ? flatview_change(previous, view)
                            : ViewChange::map;
    // The reference taken here becomes the table's. If it is refused, the freshly rendered view
    // gets a dispatch tree of its own as if the map had changed.
    if (change == ViewChange::none && flatview_ref(previous)) {
        // Never published: no reader can hold it.
        flatview_destroy(view);
        view = previous;
        flatview_reuses++;
    } else if (change == ViewChange::attributes) {
        // The comparison has shown that both views hold the same ranges at the same indexes, so
        // the old tree fits the new view.
        address_space_dispatch_clone(previous->dispatch, view);
        flatview_clones++;
    } else {
        view->dispatch = address_space_dispatch_new(view);
        // Each range is entered as a section that carries the view it belongs to.
        for (unsigned i = 0; i < view->nr; i++) {
            MemoryRegionSlice s = section_from_flat_range(&view->ranges[i], view);
            flatview_add_to_dispatch(view, &s);
        }
        address_space_dispatch_compact(view->dispatch);
        flatview_rebuilds++;
    }
    // An entry that is replaced loses the reference the table had on it.
    auto it = flat_views->find(root);
    if (it != flat_views->end()) {
        flatview_unref(it->second);
    }
    (*flat_views)[root] = view;
    return view;
}

void flatview_for_each_range(FlatView *fv, flatview_cb cb, void *opaque)
{
    assert(fv);
    assert(cb);
    for (unsigned i = 0; i < fv->nr; i++) {
        const FlatViewRange *fr = &fv->ranges[i];
        // A callback that returns true ends the walk.
        if (cb(fr->addr.start, fr->addr.size, fr->mr, fr->offset_in_region, opaque)) {
            break;
        }
    }
}

FlatView *address_space_get_flatview(GuestAddressSpace *as)
{
    RCU_READ_LOCK_GUARD();
    FlatView *view;
    // The space can switch views between the load and the reference, and the old count may then be
    // zero. The refused reference makes the loop load the pointer again, while the RCU section
    // keeps the old view readable. The caller must drop the result with flatview_unref.
    do {
        view = address_space_to_flatview(as);
    } while (!flatview_ref(view));
    return view;
}

// ---------------------------------------------------------------------------
// Listener calls

#define LISTENERS_FORWARD(list, cb, ...)                                       \
    do {                                                                       \
        for (MemoryTopologyListener *l_ : (list)) {                            \
            if (l_->cb) {                                                      \
                l_->cb(l_, ##__VA_ARGS__);                                     \
            }                                                                  \
        }                                                                      \
    } while (0)

// Used mostly for taking things away, so that the listeners are unwound in the opposite order to
// the one in which they were told of an addition.
#define LISTENERS_REVERSE(list, cb, ...)                                       \
    do {                                                                       \
        for (auto it_ = (list).rbegin(); it_ != (list).rend(); ++it_) {        \
            MemoryTopologyListener *l_ = *it_;                                 \
            if (l_->cb) {                                                      \
                l_->cb(l_, ##__VA_ARGS__);                                     \
            }                                                                  \
        }                                                                      \
    } while (0)

// Copies the pointers, so loops over the result do not depend on as->listeners staying as it is.
// The result is empty when the space has no list.
static std::vector<MemoryTopologyListener *> as_listeners(GuestAddressSpace *as)
{
    std::vector<MemoryTopologyListener *> v;
    for (guint i = 0; as->listeners && i < as->listeners->len; i++) {
        v.push_back((MemoryTopologyListener *)g_ptr_array_index(as->listeners, i));
    }
    return v;
}

static bool addrrange_intersects(AddrRange a, AddrRange b)
{
    // Ranges are half-open, so two that just touch, such as 0 to 0x10 and 0x10 to 0x20, do not
    // intersect.
    return a.start < b.start + b.size && b.start < a.start + a.size;
}

static AddrRange addrrange_intersection(AddrRange a, AddrRange b)
{
    // Meant for ranges already known to intersect; for others the end would lie before the start.
    Int128 start = std::max(a.start, b.start);
    Int128 end = std::min(a.start + a.size, b.start + b.size);
    return AddrRange{start, end - start};
}

// Coalesced ranges of one flat range, for one listener or for all of a space.
static void flat_range_coalesced_io(const std::vector<MemoryTopologyListener *> &ls,
                                    FlatView *view, const FlatViewRange *fr, bool add)
{
    MemoryRegionSlice s = section_from_flat_range(fr, view);
    for (CoalescedRange *c = fr->mr->coalesced_ranges; c; c = c->next) {
        // Turns region offsets into addresses. A coalesced range at offset 0x180 of size 0x100,
        // seen through a flat range at 0x5000 that starts at region offset 0x200, becomes 0x4F80
        // to 0x5080. The clipping below leaves 0x5000 with size 0x80.
        AddrRange tmp{c->addr.start + fr->addr.start - fr->offset_in_region, c->addr.size};
        if (!addrrange_intersects(tmp, fr->addr)) {
            continue;
        }
        tmp = addrrange_intersection(tmp, fr->addr);
        if (add) {
            LISTENERS_FORWARD(ls, coalesced_io_add, &s, (hwaddr)tmp.start, (hwaddr)tmp.size);
        } else {
            LISTENERS_REVERSE(ls, coalesced_io_del, &s, (hwaddr)tmp.start, (hwaddr)tmp.size);
        }
    }
}

static bool flatrange_equal(const FlatViewRange *a, const FlatViewRange *b)
{
    // The dirty-log mask is not compared. A range whose logging alone changed counts as equal, and
    // the topology pass reports log_start or log_stop for it without removing and adding the
    // range.
    return a->mr == b->mr && a->addr.start == b->addr.start && a->addr.size == b->addr.size &&
           a->offset_in_region == b->offset_in_region && a->romd == b->romd &&
           a->readonly == b->readonly && a->nonvolatile == b->nonvolatile &&
           a->unmergeable == b->unmergeable;
}

// Walks two sorted views side by side, once to report removals and once, with adding set, for the
// rest. The caller runs the removal pass first, so a listener has given up an old range before it
// is told of a new one at the same addresses.
static void address_space_update_topology_pass(GuestAddressSpace *as, FlatView *old_view,
                                               FlatView *new_view, bool adding)
{
    auto ls = as_listeners(as);
    unsigned iold = 0, inew = 0;
    while (iold < old_view->nr || inew < new_view->nr) {
        FlatViewRange *frold = iold < old_view->nr ? &old_view->ranges[iold] : nullptr;
        FlatViewRange *frnew = inew < new_view->nr ? &new_view->ranges[inew] : nullptr;
        // An old range with no equal at the same place in the new view. If old has A at 0 and B at
        // 0x1000 and new has A at 0 and C at 0x1000, then A is matched, B is taken here, and C is
        // left for the last branch as an addition.
        if (frold && (!frnew || frold->addr.start < frnew->addr.start ||
                      (frold->addr.start == frnew->addr.start && !flatrange_equal(frold, frnew)))) {
            if (!adding) {
                // Coalesced ranges go before the range that contains them and are added after it
                // below, so a listener does not hold one without its range.
                flat_range_coalesced_io(ls, old_view, frold, false);
                MemoryRegionSlice s = section_from_flat_range(frold, old_view);
                LISTENERS_REVERSE(ls, region_del, &s);
            }
            iold++;
        } else if (frold && frnew && flatrange_equal(frold, frnew)) {
            // Unchanged ranges are reported in the adding pass alone, so that the two passes do
            // not report them twice.
            if (adding) {
                MemoryRegionSlice s = section_from_flat_range(frnew, new_view);
                LISTENERS_FORWARD(ls, region_nop, &s);
                // Starts are reported when the new mask has a bit that the old one lacks, stops
                // for the opposite; a change from one client to another causes both calls.
                if (frnew->dirty_log_mask & ~frold->dirty_log_mask) {
                    LISTENERS_FORWARD(ls, log_start, &s, frold->dirty_log_mask,
                                      frnew->dirty_log_mask);
                }
                if (frold->dirty_log_mask & ~frnew->dirty_log_mask) {
                    LISTENERS_REVERSE(ls, log_stop, &s, frold->dirty_log_mask,
                                      frnew->dirty_log_mask);
                }
            }
            iold++;
            inew++;
        } else {
            if (adding) {
                MemoryRegionSlice s = section_from_flat_range(frnew, new_view);
                LISTENERS_FORWARD(ls, region_add, &s);
                flat_range_coalesced_io(ls, new_view, frnew, true);
            }
            inew++;
        }
    }
}

static void address_space_set_flatview(GuestAddressSpace *as)
{
    FlatView *old_view = as->current_map;
    MemoryRegion *root = memory_region_get_flatview_root(as->root);
    // The table must already hold a view for this root: the commit and address_space_init make it
    // before they call this.
    auto it = flat_views->find(root);
    FlatView *new_view = it == flat_views->end() ? nullptr : it->second;
    assert(new_view);
    // The view was taken over unchanged, so the listeners of this space get no calls at all, not
    // even region_nop.
    if (old_view == new_view) {
        return;
    }
    if (old_view) {
        flatview_ref(old_view);
    }
    flatview_ref(new_view);
    if (as->listeners && as->listeners->len) {
        // A space without a view yet is compared with the empty one, so that all new ranges come
        // out as additions.
        FlatView *old_or_empty = old_view ? old_view : empty_view;
        address_space_update_topology_pass(as, old_or_empty, new_view, false);
        address_space_update_topology_pass(as, old_or_empty, new_view, true);
    }
    // Published after the listeners have been told; until then RCU readers keep using the old
    // view.
    yavo_atomic_rcu_set(&as->current_map, new_view);
    if (old_view) {
        // Two references go: the one taken above for the passes and the one that as->current_map
        // held.
        flatview_unref(old_view);
        flatview_unref(old_view);
    }
}

static void address_space_update_ioeventfds(GuestAddressSpace *as);

// Calls nest and each needs its commit. Fields may be changed freely after this, as nothing is
// rendered before the outermost commit.
void memory_region_transaction_begin(void)
{
    // Flushing a coalesced MMIO ring has nothing to do with our accelerators.
    ++memory_region_transaction_depth;
}

void memory_region_transaction_commit(void)
{
    assert(memory_region_transaction_depth);
    assert(bql_locked());
    // Lowered before the work starts, so a transaction opened by a listener callback below counts
    // as an outermost one of its own.
    --memory_region_transaction_depth;
    if (memory_region_transaction_depth) {
        return;
    }
    if (memory_region_update_pending) {
        // The views before this transaction stay referenced until the new
        // ones are made, so that an unchanged one can be taken over.
        auto *previous = flat_views;
        flat_views = nullptr;
        flatviews_init();
        for (guint i = 0; memory_address_spaces && i < memory_address_spaces->len; i++) {
            GuestAddressSpace *as = (GuestAddressSpace *)g_ptr_array_index(memory_address_spaces, i);
            MemoryRegion *root = memory_region_get_flatview_root(as->root);
            // Spaces that reduce to the same root need their view made once per commit.
            if (!flat_views->count(root)) {
                FlatView *prev = nullptr;
                if (previous) {
                    auto it = previous->find(root);
                    prev = it == previous->end() ? nullptr : it->second;
                }
                generate_memory_topology(root, prev);
            }
        }
        if (previous) {
            for (auto &kv : *previous) {
                // A view that a space still uses survives on that space's own reference until
                // address_space_set_flatview replaces it.
                flatview_unref(kv.second);
            }
            delete previous;
        }
        LISTENERS_FORWARD(memory_listeners, begin);
        // A second loop, so that the new views of all spaces exist before range changes are
        // reported for the first of them.
        for (guint i = 0; memory_address_spaces && i < memory_address_spaces->len; i++) {
            GuestAddressSpace *as = (GuestAddressSpace *)g_ptr_array_index(memory_address_spaces, i);
            address_space_set_flatview(as);
            if (as->ioeventfd_notifiers) {
                address_space_update_ioeventfds(as);
            }
        }
        // Cleared before the commit callbacks, so that a change flagged by one of them is not
        // wiped out.
        memory_region_update_pending = false;
        ioeventfd_update_pending = false;
        LISTENERS_FORWARD(memory_listeners, commit);
    } else if (ioeventfd_update_pending) {
        // The map is unchanged here, so the listeners get ioeventfd calls without begin and commit
        // around them.
        for (guint i = 0; memory_address_spaces && i < memory_address_spaces->len; i++) {
            GuestAddressSpace *as = (GuestAddressSpace *)g_ptr_array_index(memory_address_spaces, i);
            if (as->ioeventfd_notifiers) {
                address_space_update_ioeventfds(as);
            }
        }
        ioeventfd_update_pending = false;
    }
}

// ---------------------------------------------------------------------------
// Address spaces and listener registration

void address_space_init(GuestAddressSpace *as, MemoryRegion *root, const char *name)
{
    // Clears the storage first, so it may be uninitialised, but it must not be a space that is
    // already in use.
    memset((void *)as, 0, sizeof(*as));
    memory_region_ref(root);
    as->root = root;
    as->name = g_strdup(name ? name : "anonymous");
    as->listeners = g_ptr_array_new();
    as->max_bounce_buffer_size = 4096;
    as->bounce_buffer_size = 0;
    yavo_mutex_init(&as->map_client_list_lock);
    if (!memory_address_spaces) {
        memory_address_spaces = g_ptr_array_new();
    }
    g_ptr_array_add(memory_address_spaces, as);
    flatviews_init();
    MemoryRegion *fvroot = memory_region_get_flatview_root(root);
    // A view already in the table can be used as it is: adding a space does not change the region
    // tree.
    if (!flat_views->count(fvroot)) {
        generate_memory_topology(fvroot);
    }
    address_space_set_flatview(as);
    if (as->ioeventfd_notifiers) {
        address_space_update_ioeventfds(as);
    }
}

// Runs after an RCU grace period. By then the space must have no bounce buffers, map clients or
// listeners left, as the assertions check.
static void do_address_space_destroy(GuestAddressSpace *as)
{
    assert(__atomic_load_n(&as->bounce_buffer_size, __ATOMIC_RELAXED) == 0);
    assert(!as->map_client_list);
    assert(!as->listeners->len);
    yavo_mutex_destroy(&as->map_client_list_lock);
    // This is the reference the space holds on its current view, normally empty_view after the
    // switch made when the destruction began.
    flatview_unref(as->current_map);
    g_free(as->name);
    g_free(as->ioeventfds);
    g_ptr_array_free(as->listeners, true);
    memory_region_unref(as->root);
    if (as->split_page_io) {
        object_unref(OBJECT(as->split_page_io));
        g_free(as->split_page_io);
    }
}

void address_space_destroy(GuestAddressSpace *as)
{
    MemoryRegion *root = as->root;
    memory_region_transaction_begin();
    // With a null root the commit moves this space to empty_view, and its listeners see their
    // ranges removed. The root is put back afterwards so that the deferred part can drop its
    // reference.
    as->root = nullptr;
    memory_region_update_pending = true;
    memory_region_transaction_commit();
    // Has to follow the commit, which reaches the spaces through this list.
    g_ptr_array_remove(memory_address_spaces, as);
    as->root = root;
    call_rcu(as, do_address_space_destroy, rcu);
}

// Takes the same steps as address_space_destroy, but the structure itself came from the GLib heap
// and is freed in the RCU callback once its contents are torn down.
void address_space_destroy_free(GuestAddressSpace *as)
{
    MemoryRegion *root = as->root;
    memory_region_transaction_begin();
    as->root = nullptr;
    memory_region_update_pending = true;
    memory_region_transaction_commit();
    g_ptr_array_remove(memory_address_spaces, as);
    as->root = root;
    call_rcu(as, [](GuestAddressSpace *a) {
        do_address_space_destroy(a);
        g_free(a);
    }, rcu);
}

static void listener_insert_sorted(std::vector<MemoryTopologyListener *> &list,
                                   MemoryTopologyListener *l)
{
    auto it = list.begin();
    // The <= puts a listener behind others of equal priority, so equals are called in the order of
    // registration.
    while (it != list.end() && (*it)->priority <= l->priority) {
        ++it;
    }
    list.insert(it, l);
}

void memory_listener_register(MemoryTopologyListener *listener, GuestAddressSpace *as)
{
    // A listener syncs either range by range or all at once; memory_region_sync_dirty_bitmap would
    // use just the first of the two.
    assert(!(listener->log_sync && listener->log_sync_global));
    listener->address_space = as;
    listener_insert_sorted(memory_listeners, listener);
    guint pos = 0;
    while (pos < as->listeners->len &&
           ((MemoryTopologyListener *)g_ptr_array_index(as->listeners, pos))->priority <=
               listener->priority) {
        pos++;
    }
    g_ptr_array_insert(as->listeners, (gint)pos, listener);

    // A list of one lets the shared coalescing helper reach this listener and leave out the others
    // of the space.
    std::vector<MemoryTopologyListener *> me{listener};
    // Replays the present state as if it had been built in one transaction: begin, global logging,
    // each range with its coalesced parts and logging, the ioeventfds, then commit.
    if (listener->begin) {
        listener->begin(listener);
    }
    if (global_dirty_tracking && listener->log_global_start) {
        listener->log_global_start(listener, &error_fatal);
    }
    FlatView *view = address_space_get_flatview(as);
    for (unsigned i = 0; i < view->nr; i++) {
        FlatViewRange *fr = &view->ranges[i];
        MemoryRegionSlice s = section_from_flat_range(fr, view);
        if (listener->region_add) {
            listener->region_add(listener, &s);
        }
        flat_range_coalesced_io(me, view, fr, true);
        if (fr->dirty_log_mask && listener->log_start) {
            listener->log_start(listener, &s, 0, fr->dirty_log_mask);
        }
    }
    for (int i = 0; i < as->ioeventfd_nb; i++) {
        RegionIoEventFd *fd = &as->ioeventfds[i];
        // The slice names no region, as an ioeventfd is passed on by address and size alone.
        MemoryRegionSlice s{};
        s.fv = view;
        s.offset_within_address_space = (hwaddr)fd->addr.start;
        s.size = fd->addr.size;
        if (listener->eventfd_add) {
            listener->eventfd_add(listener, &s, fd->match_data, fd->data, fd->e);
        }
    }
    flatview_unref(view);
    if (listener->commit) {
        listener->commit(listener);
    }
    // While this count is zero, commits skip address_space_update_ioeventfds for the space.
    // Unregistering tests the same two callbacks to lower it.
    if (listener->eventfd_add || listener->eventfd_del) {
        as->ioeventfd_notifiers++;
    }
}

void memory_listener_unregister(MemoryTopologyListener *listener)
{
    GuestAddressSpace *as = listener->address_space;
    // A null space marks a listener that is not registered, so a second call does nothing.
    if (!as) {
        return;
    }
    if (listener->eventfd_add || listener->eventfd_del) {
        as->ioeventfd_notifiers--;
    }
    std::vector<MemoryTopologyListener *> me{listener};
    if (listener->begin) {
        listener->begin(listener);
    }
    // Takes back what registration replayed. Within each range the order is reversed: logging,
    // then the coalesced parts, then the range.
    FlatView *view = address_space_get_flatview(as);
    for (unsigned i = 0; i < view->nr; i++) {
        FlatViewRange *fr = &view->ranges[i];
        MemoryRegionSlice s = section_from_flat_range(fr, view);
        if (fr->dirty_log_mask && listener->log_stop) {
            listener->log_stop(listener, &s, fr->dirty_log_mask, 0);
        }
        flat_range_coalesced_io(me, view, fr, false);
        if (listener->region_del) {
            listener->region_del(listener, &s);
        }
    }
    for (int i = 0; i < as->ioeventfd_nb; i++) {
        RegionIoEventFd *fd = &as->ioeventfds[i];
        MemoryRegionSlice s{};
        s.fv = view;
        s.offset_within_address_space = (hwaddr)fd->addr.start;
        s.size = fd->addr.size;
        if (listener->eventfd_del) {
            listener->eventfd_del(listener, &s, fd->match_data, fd->data, fd->e);
        }
    }
    flatview_unref(view);
    if (listener->commit) {
        listener->commit(listener);
    }
    memory_listeners.erase(std::find(memory_listeners.begin(), memory_listeners.end(), listener));
    g_ptr_array_remove(as->listeners, listener);
    listener->address_space = nullptr;
}

void address_space_remove_listeners(GuestAddressSpace *as)
{
    // Unregistering takes the listener out of the list, so index 0 holds another one until the
    // list is empty.
    while (as->listeners->len) {
        memory_listener_unregister((MemoryTopologyListener *)g_ptr_array_index(as->listeners, 0));
    }
}

// ---------------------------------------------------------------------------
// MMIO dispatch

static const char *rw_word(bool is_write)
{
    return is_write ? "write" : "read";
}

// Asks the region's own hook first, then tests alignment, then size. Each refusal is logged with
// its reason and has no other effect on the device.
bool memory_region_access_valid(MemoryRegion *mr, hwaddr addr, unsigned size, bool is_write,
                                MemAccessAttrs attrs)
{
    const MemoryRegionAccessOps *ops = mr->ops;
    if (ops->valid.accepts && !ops->valid.accepts(mr->opaque, addr, size, is_write, attrs)) {
        yavo_log_mask(LOG_INVALID_MEM,
                      "Invalid %s at addr 0x%llX, size %u, region '%s', reason: rejected\n",
                      rw_word(is_write), (unsigned long long)addr, size, memory_region_name(mr));
        return false;
    }
    // Works because sizes are powers of two: address 3 with size 2 gives 3 & 1 = 1 and is refused,
    // while address 4 gives 0.
    if (!ops->valid.unaligned && (addr & (size - 1))) {
        yavo_log_mask(LOG_INVALID_MEM,
                      "Invalid %s at addr 0x%llX, size %u, region '%s', reason: unaligned\n",
                      rw_word(is_write), (unsigned long long)addr, size, memory_region_name(mr));
        return false;
    }
    // A maximum of zero means no size limit, and min_size is then not looked at either.
    if (!ops->valid.max_size) {
        return true;
    }
    if (size > ops->valid.max_size || size < ops->valid.min_size) {
        yavo_log_mask(LOG_INVALID_MEM,
                      "Invalid %s at addr 0x%llX, size %u, region '%s', reason: invalid size "
                      "(min:%u max:%u)\n",
                      rw_word(is_write), (unsigned long long)addr, size, memory_region_name(mr),
                      ops->valid.min_size, ops->valid.max_size);
        return false;
    }
    return true;
}

static bool device_big_endian(const MemoryRegion *mr)
{
    // The x86 target is little-endian, so native means little.
    return mr->ops->endianness == DEVICE_BIG_ENDIAN;
}

static void adjust_endianness(MemoryRegion *mr, uint64_t *data, MemAccessOp op)
{
    // The swap bit means the order opposite to the little-endian target, hence big-endian. A swap
    // is needed when the order of the access and that of the device differ.
    bool op_big = op & MO_BSWAP;
    if (op_big == device_big_endian(mr)) {
        return;
    }
    switch (op & MO_SIZE) {
    case MO_8: break;
    // The cast drops bits above the access size before swapping, so 0x1234 becomes 0x3412 whatever
    // the upper bits held.
    case MO_16: *data = __builtin_bswap16((uint16_t)*data); break;
    case MO_32: *data = __builtin_bswap32((uint32_t)*data); break;
    case MO_64: *data = __builtin_bswap64(*data); break;
    default: abort();
    }
}

// Trace of one callback: subpages by offset, other regions by the absolute
// address (vCPU index -1: no vCPU threads yet).
static void trace_access(MemoryRegion *mr, hwaddr addr, uint64_t value, unsigned size, bool write)
{
    if (mr->subpage) {
        if (write) {
            trace_memory_region_subpage_write(-1, mr, addr, value, size);
        } else {
            trace_memory_region_subpage_read(-1, mr, addr, value, size);
        }
        return;
    }
    uint16_t *state = write ? &_TRACE_memory_region_ops_write_DSTATE
                            : &_TRACE_memory_region_ops_read_DSTATE;
    // Tested before the walk up the containers, which would be wasted work while the event is off.
    if (!trace_event_should_emit(state)) {
        return;
    }
    hwaddr abs_addr = addr;
    for (MemoryRegion *m = mr; m; m = m->container) {
        abs_addr += m->addr;
    }
    if (write) {
        trace_memory_region_ops_write(-1, mr, abs_addr, value, size, memory_region_name(mr));
    } else {
        trace_memory_region_ops_read(-1, mr, abs_addr, value, size, memory_region_name(mr));
    }
}

// An accessor moves one piece of an access. The shift places the piece inside the whole value; it
// is negative when the device access is wider than the request on a big-endian region.
typedef MemAccessResult (*AccessFn)(MemoryRegion *mr, hwaddr addr, uint64_t *value,
                                    unsigned size, int shift, uint64_t mask, MemAccessAttrs attrs);

static MemAccessResult read_accessor(MemoryRegion *mr, hwaddr addr, uint64_t *value,
                                     unsigned size, int shift, uint64_t mask, MemAccessAttrs)
{
    // Pieces are ORed into the value, so it must be zero at the start, which
    // memory_region_dispatch_read sees to.
    uint64_t tmp = mr->ops->read(mr->opaque, addr, size);
    trace_access(mr, addr, tmp, size, false);
    *value |= shift >= 0 ? (tmp & mask) << shift : (tmp & mask) >> -shift;
    return MEMTX_OK;
}

static MemAccessResult read_with_attrs_accessor(MemoryRegion *mr, hwaddr addr, uint64_t *value,
                                                unsigned size, int shift, uint64_t mask,
                                                MemAccessAttrs attrs)
{
    // Starts at zero so that a callback that fails without storing a value still gives a defined
    // result.
    uint64_t tmp = 0;
    MemAccessResult r = mr->ops->read_with_attrs(mr->opaque, addr, &tmp, size, attrs);
    trace_access(mr, addr, tmp, size, false);
    *value |= shift >= 0 ? (tmp & mask) << shift : (tmp & mask) >> -shift;
    return r;
}

static MemAccessResult write_accessor(MemoryRegion *mr, hwaddr addr, uint64_t *value,
                                      unsigned size, int shift, uint64_t mask, MemAccessAttrs)
{
    // The inverse of the read shift. Writing 0x11223344 in 2-byte pieces to a little-endian region
    // passes 0x3344 with shift 0 and then 0x1122 with shift 16.
    uint64_t tmp = (shift >= 0 ? *value >> shift : *value << -shift) & mask;
    mr->ops->write(mr->opaque, addr, tmp, size);
    trace_access(mr, addr, tmp, size, true);
    return MEMTX_OK;
}

static MemAccessResult write_with_attrs_accessor(MemoryRegion *mr, hwaddr addr, uint64_t *value,
                                                 unsigned size, int shift, uint64_t mask,
                                                 MemAccessAttrs attrs)
{
    uint64_t tmp = (shift >= 0 ? *value >> shift : *value << -shift) & mask;
    MemAccessResult r = mr->ops->write_with_attrs(mr->opaque, addr, tmp, size, attrs);
    trace_access(mr, addr, tmp, size, true);
    return r;
}

static MemAccessResult access_with_adjusted_size(hwaddr addr, uint64_t *value, unsigned size,
                                                 unsigned access_size_min,
                                                 unsigned access_size_max, AccessFn access_fn,
                                                 MemoryRegion *mr, MemAccessAttrs attrs)
{
    bool reentrancy_guard_applied = false;
    // The guard covers device callbacks. Regions backed by memory or marked read-only are left
    // out, as are those that switched it off or have no device as owner.
    if (mr->owner_guard && !mr->reentrancy_guard_off && !mr->ram_device && !mr->ram &&
        !mr->rom_device && !mr->readonly) {
        if (mr->owner_guard->engaged_in_io) {
            // Static, so the warning appears once per process and not once per region.
            static bool printed;
            warn_report_once_cond(&printed, "Blocked re-entrant IO on MemoryRegion: %s at addr: 0x%llX",
                                  memory_region_name(mr), (unsigned long long)addr);
            return MEMTX_ACCESS_ERROR;
        }
        mr->owner_guard->engaged_in_io = true;
        // Remembered separately, so that this call clears the flag at the end just when it was the
        // one to set it.
        reentrancy_guard_applied = true;
    }
    if (!access_size_min) {
        access_size_min = 1;
    }
    if (!access_size_max) {
        // Operations that give no implementation limit are called with at most 4 bytes, so an
        // 8-byte access to them becomes two calls.
        access_size_max = 4;
    }
    // The minimum wins over the request: reading 1 byte from a device with a minimum of 4 makes a
    // 4-byte call.
    unsigned access_size = std::max(std::min(size, access_size_max), access_size_min);
    uint64_t access_mask = access_size >= 8 ? UINT64_MAX : (1ull << (access_size * 8)) - 1;
    bool big = device_big_endian(mr);
    MemAccessResult r = MEMTX_OK;
    for (unsigned i = 0; i < size; i += access_size) {
        // For 8 bytes in pieces of 4, little-endian shifts are 0 and 32 and big-endian ones 32 and
        // 0. For 1 byte on a big-endian device with a minimum of 4, the shift is (1 - 4) * 8 =
        // -24, which picks the top byte.
        int shift = big ? (int)(size - access_size - i) * 8 : (int)i * 8;
        // A failing piece does not stop the later ones; their results are ORed together.
        r |= access_fn(mr, addr + i, value, access_size, shift, access_mask, attrs);
    }
    if (reentrancy_guard_applied) {
        mr->owner_guard->engaged_in_io = false;
    }
    return r;
}

MemAccessResult memory_region_dispatch_read(MemoryRegion *mr, hwaddr addr, uint64_t *pval,
                                            MemAccessOp op, MemAccessAttrs attrs)
{
    // The address is an offset into the region passed in, so each alias on the way adds its own
    // offset.
    while (mr->alias) {
        addr += mr->alias_offset;
        mr = mr->alias;
    }
    unsigned size = memop_size(op);
    *pval = 0;
    if (!memory_region_access_valid(mr, addr, size, false, attrs)) {
        return MEMTX_DECODE_ERROR;
    }
    MemAccessResult r;
    // Operations supply either the plain callback or the one with attributes. The plain one is
    // preferred, and its accessor reports success each time.
    if (mr->ops->read) {
        r = access_with_adjusted_size(addr, pval, size, mr->ops->impl.min_size,
                                      mr->ops->impl.max_size, read_accessor, mr, attrs);
    } else {
        r = access_with_adjusted_size(addr, pval, size, mr->ops->impl.min_size,
                                      mr->ops->impl.max_size, read_with_attrs_accessor, mr, attrs);
    }
    // The value is put together in device order, so the swap comes after the last piece. On the
    // write side it comes before the first one.
    adjust_endianness(mr, pval, op);
    return r;
}

static bool memory_region_dispatch_write_eventfds(MemoryRegion *mr, hwaddr addr, uint64_t data,
                                                  unsigned size)
{
    for (unsigned i = 0; i < mr->ioeventfd_nb; i++) {
        RegionIoEventFd *fd = &mr->ioeventfds[i];
        if (fd->addr.start != addr) {
            continue;
        }
        // Size 0 matches a write of whatever size and ignores the data. Otherwise the size must
        // agree, and the data too if match_data is set.
        if (fd->addr.size == 0 ||
            (fd->addr.size == size && (!fd->match_data || fd->data == data))) {
            event_notifier_set(fd->e);
            // The first match in list order takes the write, and the device callback is not run.
            return true;
        }
    }
    return false;
}

MemAccessResult memory_region_dispatch_write(MemoryRegion *mr, hwaddr addr, uint64_t data,
                                             MemAccessOp op, MemAccessAttrs attrs)
{
    while (mr->alias) {
        addr += mr->alias_offset;
        mr = mr->alias;
    }
    unsigned size = memop_size(op);
    if (!memory_region_access_valid(mr, addr, size, true, attrs)) {
        return MEMTX_DECODE_ERROR;
    }
    // Must come before the ioeventfd lookup as well, because memory_region_add_eventfd stores its
    // data in device order.
    adjust_endianness(mr, &data, op);
    if (mr->ioeventfd_nb && memory_region_dispatch_write_eventfds(mr, addr, data, size)) {
        return MEMTX_OK;
    }
    if (mr->ops->write) {
        return access_with_adjusted_size(addr, &data, size, mr->ops->impl.min_size,
                                         mr->ops->impl.max_size, write_accessor, mr, attrs);
    }
    return access_with_adjusted_size(addr, &data, size, mr->ops->impl.min_size,
                                     mr->ops->impl.max_size, write_with_attrs_accessor, mr, attrs);
}

// ---------------------------------------------------------------------------
// Ioeventfds

static bool ioeventfd_before(const RegionIoEventFd &a, const RegionIoEventFd &b)
{
    // Sort order for region lists and for the merge in address_space_update_ioeventfds: start,
    // size, entries without data match first, data, then the notifier's address as a tie-break.
    if (a.addr.start != b.addr.start) {
        return a.addr.start < b.addr.start;
    }
    if (a.addr.size != b.addr.size) {
        return a.addr.size < b.addr.size;
    }
    if (a.match_data != b.match_data) {
        return !a.match_data;
    }
    if (a.match_data && a.data != b.data) {
        return a.data < b.data;
    }
    return (uintptr_t)a.e < (uintptr_t)b.e;
}

static bool ioeventfd_equal(const RegionIoEventFd &a, const RegionIoEventFd &b)
{
    if (a.addr.start != b.addr.start) {
        return false;
    }
    // An entry of size 0 is equal to whatever else starts at the same address, without a look at
    // data or notifier.
    if (!a.addr.size || !b.addr.size) {
        return true;
    }
    return a.addr.size == b.addr.size && a.match_data == b.match_data &&
           (!a.match_data || a.data == b.data) && a.e == b.e;
}

static uint64_t eventfd_data_to_device(MemoryRegion *mr, unsigned size, uint64_t data)
{
    // Size 0 stands for all sizes and has no width to swap by, so the data stays as given.
    if (size) {
        // The target byte order is little-endian: no byte-swap bit.
        adjust_endianness(mr, &data, size_memop(size));
    }
    return data;
}

void memory_region_add_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e)
{
    RegionIoEventFd mrfd{AddrRange{addr, size}, match_data,
                         eventfd_data_to_device(mr, size, data), e};
    memory_region_transaction_begin();
    unsigned i;
    for (i = 0; i < mr->ioeventfd_nb; i++) {
        // Finds the first entry that sorts after the new one; equal entries stay in front of it.
        if (ioeventfd_before(mrfd, mr->ioeventfds[i])) {
            break;
        }
    }
    mr->ioeventfds = g_renew(RegionIoEventFd, mr->ioeventfds, mr->ioeventfd_nb + 1);
    memmove(&mr->ioeventfds[i + 1], &mr->ioeventfds[i],
            sizeof(RegionIoEventFd) * (mr->ioeventfd_nb - i));
    mr->ioeventfds[i] = mrfd;
    mr->ioeventfd_nb++;
    // A disabled region is in no view, so there is nothing for the spaces to refresh.
    ioeventfd_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

void memory_region_del_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e)
{
    RegionIoEventFd mrfd{AddrRange{addr, size}, match_data,
                         eventfd_data_to_device(mr, size, data), e};
    memory_region_transaction_begin();
    unsigned i;
    for (i = 0; i < mr->ioeventfd_nb; i++) {
        if (ioeventfd_equal(mrfd, mr->ioeventfds[i])) {
            break;
        }
    }
    // Removing an ioeventfd that was not added is a caller's error and stops here.
    assert(i != mr->ioeventfd_nb);
    memmove(&mr->ioeventfds[i], &mr->ioeventfds[i + 1],
            sizeof(RegionIoEventFd) * (mr->ioeventfd_nb - (i + 1)));
    mr->ioeventfd_nb--;
    ioeventfd_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

// Collects the ioeventfds visible through the space's current view, compares them with the list
// stored last time and reports the differences. Both lists are walked in ioeventfd_before order.
static void address_space_update_ioeventfds(GuestAddressSpace *as)
{
    std::vector<RegionIoEventFd> fresh;
    // Rounds the old count up to a multiple of 4 as a first guess: 5 entries reserve (5 + 3) & ~3
    // = 8.
    fresh.reserve(((size_t)as->ioeventfd_nb + 3) & ~(size_t)3);
    FlatView *view = address_space_get_flatview(as);
    for (unsigned i = 0; i < view->nr; i++) {
        FlatViewRange *fr = &view->ranges[i];
        for (unsigned k = 0; k < fr->mr->ioeventfd_nb; k++) {
            RegionIoEventFd fd = fr->mr->ioeventfds[k];
            // Moves the start from a region offset to an address. A region split into several flat
            // ranges is tried once for each of them.
            fd.addr.start = fd.addr.start + fr->addr.start - fr->offset_in_region;
            Int128 fr_end = fr->addr.start + fr->addr.size;
            bool contains_start = fd.addr.start >= fr->addr.start && fd.addr.start < fr_end;
            // Catches an ioeventfd that begins before this flat range but reaches into it. The
            // first test is also the one that lets entries of size 0 through.
            bool covers_fr = fr->addr.start >= fd.addr.start &&
                             fr->addr.start < fd.addr.start + fd.addr.size;
            if (contains_start || covers_fr) {
                fresh.push_back(fd);
            }
        }
    }
    auto ls = as_listeners(as);
    int iold = 0;
    size_t inew = 0;
    while (iold < as->ioeventfd_nb || inew < fresh.size()) {
        RegionIoEventFd *o = iold < as->ioeventfd_nb ? &as->ioeventfds[iold] : nullptr;
        RegionIoEventFd *n = inew < fresh.size() ? &fresh[inew] : nullptr;
        if (o && (!n || ioeventfd_before(*o, *n))) {
            MemoryRegionSlice s{};
            s.fv = view;
            s.offset_within_address_space = (hwaddr)o->addr.start;
            s.size = o->addr.size;
            LISTENERS_FORWARD(ls, eventfd_del, &s, o->match_data, o->data, o->e);
            iold++;
        } else if (n && (!o || ioeventfd_before(*n, *o))) {
            MemoryRegionSlice s{};
            s.fv = view;
            s.offset_within_address_space = (hwaddr)n->addr.start;
            s.size = n->addr.size;
            LISTENERS_REVERSE(ls, eventfd_add, &s, n->match_data, n->data, n->e);
            inew++;
        } else {
            // Neither sorts before the other, so the entry is in both lists and the listeners are
            // not told of it.
            iold++;
            inew++;
        }
    }
    // Freed after the walk, since the entries reported as removed are read from the old array.
    g_free(as->ioeventfds);
    // g_new returns null for a count of zero, so one element is allocated even when the list is
    // empty.
    as->ioeventfds = g_new(RegionIoEventFd, fresh.size() ? fresh.size() : 1);
    if (!fresh.empty()) {
        memcpy(as->ioeventfds, fresh.data(), fresh.size() * sizeof(RegionIoEventFd));
    }
    as->ioeventfd_nb = (int32_t)fresh.size();
    flatview_unref(view);
}

// ---------------------------------------------------------------------------
// Coalesced MMIO

static void memory_region_update_coalesced_range(MemoryRegion *mr, CoalescedRange *cmr,
                                                 bool add)
{
    // Coalesced ranges are not stored in flat views, so a change to them needs no topology update:
    // the listeners of each space that shows the region are told directly.
    for (guint i = 0; memory_address_spaces && i < memory_address_spaces->len; i++) {
        GuestAddressSpace *as = (GuestAddressSpace *)g_ptr_array_index(memory_address_spaces, i);
        auto ls = as_listeners(as);
        FlatView *view = address_space_get_flatview(as);
        for (unsigned k = 0; k < view->nr; k++) {
            FlatViewRange *fr = &view->ranges[k];
            if (fr->mr != mr) {
                continue;
            }
            // The same change from region offset to address, and the same clipping, as in
            // flat_range_coalesced_io.
            AddrRange tmp{cmr->addr.start + fr->addr.start - fr->offset_in_region, cmr->addr.size};
            if (!addrrange_intersects(tmp, fr->addr)) {
                continue;
            }
            tmp = addrrange_intersection(tmp, fr->addr);
            MemoryRegionSlice s = section_from_flat_range(fr, view);
            if (add) {
                LISTENERS_FORWARD(ls, coalesced_io_add, &s, (hwaddr)tmp.start, (hwaddr)tmp.size);
            } else {
                LISTENERS_REVERSE(ls, coalesced_io_del, &s, (hwaddr)tmp.start, (hwaddr)tmp.size);
            }
        }
        flatview_unref(view);
    }
}

void memory_region_add_coalescing(MemoryRegion *mr, hwaddr offset, uint64_t size)
{
    CoalescedRange *cmr = g_new0(CoalescedRange, 1);
    cmr->addr = AddrRange{offset, size};
    // Walks the next pointers so that the new range goes at the end, with no special case for an
    // empty list.
    CoalescedRange **tail = &mr->coalesced_ranges;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = cmr;
    // Linked in first and reported afterwards; the removal also unlinks before it reports and
    // frees the entry last, because the report still reads it.
    memory_region_update_coalesced_range(mr, cmr, true);
    memory_region_set_flush_coalesced(mr);
}

static void memory_region_clear_coalescing_ranges(MemoryRegion *mr)
{
    if (!mr->coalesced_ranges) {
        // Returning here leaves flush_coalesced alone when no range exists, so a flag set by the
        // caller itself survives.
        return;
    }
    mr->flush_coalesced = false;
    while (mr->coalesced_ranges) {
        CoalescedRange *cmr = mr->coalesced_ranges;
        mr->coalesced_ranges = cmr->next;
        memory_region_update_coalesced_range(mr, cmr, false);
        g_free(cmr);
    }
}

void memory_region_clear_coalescing(MemoryRegion *mr)
{
    memory_region_clear_coalescing_ranges(mr);
}

void memory_region_set_coalescing(MemoryRegion *mr)
{
    // Ranges added earlier are dropped first, so the region ends up with the single one that
    // covers it from offset 0.
    memory_region_clear_coalescing(mr);
    memory_region_add_coalescing(mr, 0, int128_get64(mr->size));
}

// ---------------------------------------------------------------------------
// IOMMU regions

static IommuRegion *iommu_of(MemoryRegion *mr)
{
    while (mr->alias) {
        mr = mr->alias;
    }
    // The cast below is valid for regions made by memory_region_init_iommu, which carry the iommu
    // flag from their type's initialiser.
    assert(mr->iommu);
    return (IommuRegion *)mr;
}

static IommuRegionClass *iommu_class(IommuRegion *iommu)
{
    return (IommuRegionClass *)object_get_class(OBJECT(iommu));
}

uint64_t memory_region_iommu_get_min_page_size(IommuRegion *iommu)
{
    IommuRegionClass *imrc = iommu_class(iommu);
    // The hook is optional; without it, one target page is the smallest step.
    return imrc->get_min_page_size ? imrc->get_min_page_size(iommu) : TARGET_PAGE_SIZE;
}

int memory_region_iommu_get_attr(IommuRegion *iommu, int attr, void *data)
{
    IommuRegionClass *imrc = iommu_class(iommu);
    // A region class without attributes answers -EINVAL, as for an attribute that is not known.
    return imrc->get_attr ? imrc->get_attr(iommu, attr, data) : -EINVAL;
}

int memory_region_iommu_attrs_to_index(IommuRegion *iommu, MemAccessAttrs attrs)
{
    IommuRegionClass *imrc = iommu_class(iommu);
    // Without the hook all attributes map to index 0, which fits the single index that
    // memory_region_iommu_num_indexes then reports.
    return imrc->attrs_to_index ? imrc->attrs_to_index(iommu, attrs) : 0;
}

int memory_region_iommu_num_indexes(IommuRegion *iommu)
{
    IommuRegionClass *imrc = iommu_class(iommu);
    return imrc->num_indexes ? imrc->num_indexes(iommu) : 1;
}

static int memory_region_update_iommu_notify_flags(IommuRegion *iommu, Error **errp)
{
    // Works out the union of the flags afresh from the list, so it serves both after adding and
    // after removing a notifier.
    int flags = IOMMU_NOTIFIER_NONE;
    for (IommuEventNotifier *n = iommu->iommu_notify; n; n = n->next) {
        flags |= n->notifier_flags;
    }
    IommuRegionClass *imrc = iommu_class(iommu);
    if (flags != iommu->iommu_notify_flags && imrc->notify_flag_changed) {
        int ret = imrc->notify_flag_changed(iommu, iommu->iommu_notify_flags, flags, errp);
        // The class refused the new set. The stored flags stay as they were, and the caller must
        // take its change to the list back.
        if (ret) {
            return ret;
        }
    }
    iommu->iommu_notify_flags = flags;
    return 0;
}

static void iommu_unlink_notifier(IommuRegion *iommu, IommuEventNotifier *n)
{
    // Walks the links and not the nodes, so the first entry needs no special case. A notifier that
    // is not in the list is ignored.
    for (IommuEventNotifier **p = &iommu->iommu_notify; *p; p = &(*p)->next) {
        if (*p == n) {
            *p = n->next;
            n->next = nullptr;
            return;
        }
    }
}

int memory_region_register_iommu_notifier(MemoryRegion *mr, IommuEventNotifier *n, Error **errp)
{
    IommuRegion *iommu = iommu_of(mr);
    // A notifier must want some event, cover a range whose end is inclusive, and use an index that
    // the region has.
    assert(n->notifier_flags != IOMMU_NOTIFIER_NONE);
    assert(n->start <= n->end);
    assert(n->iommu_idx >= 0 && n->iommu_idx < memory_region_iommu_num_indexes(iommu));
    // Linked before the flags are computed, since they are taken from the list, and unlinked again
    // if the class refuses.
    n->next = iommu->iommu_notify;
    iommu->iommu_notify = n;
    int ret = memory_region_update_iommu_notify_flags(iommu, errp);
    if (ret) {
        iommu_unlink_notifier(iommu, n);
    }
    return ret;
}

void memory_region_unregister_iommu_notifier(MemoryRegion *mr, IommuEventNotifier *n)
{
    IommuRegion *iommu = iommu_of(mr);
    iommu_unlink_notifier(iommu, n);
    memory_region_update_iommu_notify_flags(iommu, nullptr);
}

void memory_region_notify_iommu_one(IommuEventNotifier *notifier, IommuEvent *event)
{
    IommuTranslation *entry = &event->entry;
    if (event->type == IOMMU_NOTIFIER_UNMAP || event->type == IOMMU_NOTIFIER_DEVIOTLB_UNMAP) {
        assert(entry->perm == IOMMU_NONE);
    }
    // Ends are inclusive here: iova 0x1000 with mask 0x1FFF ends at 0x2FFF. This lets a range
    // reach the last 64-bit address without overflow.
    hwaddr entry_end = entry->iova + entry->addr_mask;
    if (notifier->start > entry_end || notifier->end < entry->iova) {
        return;
    }
    IommuTranslation tmp = *entry;
    // Cuts a copy down to the notifier's range. For an entry covering 0x1000 to 0x2FFF and a
    // notifier from 0x2000 to 0xFFFF, the result is iova 0x2000 with mask 0xFFF.
    tmp.iova = std::max(tmp.iova, notifier->start);
    tmp.addr_mask = std::min(entry_end, notifier->end) - tmp.iova;
    if (notifier->notifier_flags & event->type) {
        notifier->notify(notifier, &tmp);
    }
}

void memory_region_notify_iommu(IommuRegion *iommu, int iommu_idx, IommuEvent event)
{
    assert(memory_region_is_iommu((MemoryRegion *)iommu));
    for (IommuEventNotifier *n = iommu->iommu_notify; n;) {
        // Read before the call, so that a callback may unlink its own notifier.
        IommuEventNotifier *next = n->next;
        if (n->iommu_idx == iommu_idx) {
            memory_region_notify_iommu_one(n, &event);
        }
        n = next;
    }
}

void memory_region_unmap_iommu_notifier_range(IommuEventNotifier *notifier)
{
    IommuEvent event{};
    event.type = IOMMU_NOTIFIER_UNMAP;
    event.entry.target_as = &address_space_memory;
    event.entry.iova = notifier->start;
    event.entry.perm = IOMMU_NONE;
    // The mask is the inclusive end minus the start, so one event covers the notifier's whole
    // range. It reaches notifiers that asked for unmap events.
    event.entry.addr_mask = notifier->end - notifier->start;
    memory_region_notify_iommu_one(notifier, &event);
}

void memory_region_iommu_replay(IommuRegion *iommu, IommuEventNotifier *n)
{
    IommuRegionClass *imrc = iommu_class(iommu);
    // The class may know which pages are mapped; without its own replay, the whole region is
    // probed page by page.
    if (imrc->replay) {
        imrc->replay(iommu, n);
        return;
    }
    uint64_t granularity = memory_region_iommu_get_min_page_size(iommu);
    Int128 size = ((MemoryRegion *)iommu)->size;
    for (Int128 addr = 0; addr < size; addr += granularity) {
        // Asked for with no permission, so this is a lookup of what is mapped and not an access.
        // Unmapped pages are passed over.
        IommuTranslation iotlb = imrc->translate(iommu, (hwaddr)addr, IOMMU_NONE, n->iommu_idx);
        if (iotlb.perm != IOMMU_NONE) {
            n->notify(n, &iotlb);
        }
        // Stops once the next step would leave the 64-bit range. With 0x1000 pages, the last one
        // at 0xFFFFFFFFFFFFF000 would be followed by 2^64.
        if (addr + granularity > (Int128)UINT64_MAX) {
            break;
        }
    }
}

MemoryRegion *memory_translate_iotlb(IommuTranslation *iotlb, hwaddr *xlat_p, Error **errp)
{
    RCU_READ_LOCK_GUARD();
    hwaddr xlat;
    // Passed in as the wanted length and possibly shortened by the translation, when the memory
    // found ends earlier.
    hwaddr len = iotlb->addr_mask + 1;
    bool writable = iotlb->perm & IOMMU_WO;
    MemoryRegion *mr = flatview_translate(address_space_to_flatview(&address_space_memory),
                                          iotlb->translated_addr, &xlat, &len, writable,
                                          MEMTXATTRS_UNSPECIFIED);
    if (!memory_region_is_ram(mr)) {
        error_setg(errp, "iommu map to non memory area %llx", (unsigned long long)xlat);
        return nullptr;
    }
    // Memory under a discard manager must also be populated over the whole length at this moment.
    // This is checked after the region is known to be RAM.
    if (RamDiscardTracker *rdm = memory_region_get_ram_discard_manager(mr)) {
        MemoryRegionSlice piece{};
        piece.mr = mr;
        piece.offset_within_region = xlat;
        piece.size = len;
        if (!ram_discard_manager_is_populated(rdm, &piece)) {
            error_setg(errp, "iommu map to discarded memory (e.g., unplugged via virtio-mem): %llx",
                       (unsigned long long)iotlb->translated_addr);
            return nullptr;
        }
    }
    // A length that was cut short shows up as low bits: with mask 0xFFF, 0x1000 passes, whereas
    // 0x800 leaves 0x800 and fails.
    if (len & iotlb->addr_mask) {
        error_setg(errp, "iommu has granularity incompatible with target AS");
        return nullptr;
    }
    *xlat_p = xlat;
    return mr;
}

// ---------------------------------------------------------------------------
// Dirty-log control

uint8_t memory_region_get_dirty_log_mask(MemoryRegion *mr)
{
    // Starts from the clients set on the region itself and adds the global ones. Migration needs a
    // migratable block or an IOMMU region, while code tracking applies to each region with a block
    // when memory_tcg_allowed is set.
    uint8_t mask = mr->dirty_log_mask;
    RAMBlock *rb = mr->ram_block;
    if (global_dirty_tracking &&
        ((rb && yavo_ram_is_migratable(rb)) || memory_region_is_iommu(mr))) {
        mask |= 1 << DIRTY_MEMORY_MIGRATION;
    }
    if (memory_tcg_allowed && rb) {
        mask |= 1 << DIRTY_MEMORY_CODE;
    }
    return mask;
}

bool memory_region_is_logging(MemoryRegion *mr, uint8_t client)
{
    return memory_region_get_dirty_log_mask(mr) & (1 << client);
}

void memory_region_set_log(MemoryRegion *mr, bool log, unsigned client)
{
    assert(client == DIRTY_MEMORY_VGA);
    uint8_t old = mr->display_log_count;
    // Several users can ask for display logging at once. The mask changes on the step from 0 to 1
    // and from 1 to 0; the steps in between return early.
    mr->display_log_count = (uint8_t)(old + (log ? 1 : -1));
    if (!!old == !!mr->display_log_count) {
        return;
    }
    memory_region_transaction_begin();
    mr->dirty_log_mask = (uint8_t)((mr->dirty_log_mask & ~1u) | (mr->display_log_count ? 1u : 0u));
    // The mask is copied into flat ranges at rendering, so a new view is needed for it to take
    // effect.
    memory_region_update_pending |= mr->enabled && memory_region_reachable(mr);
    memory_region_transaction_commit();
}

void memory_region_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size)
{
    assert(mr->ram_block);
    // Marks the range for the clients that log this region now, so with no client active no bit is
    // requested.
    physical_memory_set_dirty_range(memory_region_get_ram_addr(mr) + addr, size,
                                    memory_region_get_dirty_log_mask(mr));
}

void memory_region_reset_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size, unsigned client)
{
    assert(mr->ram_block);
    physical_memory_test_and_clear_dirty(memory_region_get_ram_addr(mr) + addr, size, client,
                                         nullptr);
}

void memory_region_clear_dirty_bitmap(MemoryRegion *mr, hwaddr start, hwaddr len)
{
    // Tells each listener with a log_clear hook which part of the region was cleared, in each
    // place where its space shows the region with logging on.
    for (MemoryTopologyListener *l : memory_listeners) {
        if (!l->log_clear) {
            continue;
        }
        FlatView *view = address_space_get_flatview(l->address_space);
        for (unsigned i = 0; i < view->nr; i++) {
            FlatViewRange *fr = &view->ranges[i];
            if (fr->mr != mr || !fr->dirty_log_mask) {
                continue;
            }
            AddrRange want{start, len};
            // The window of the region that this flat range shows, in region offsets like the
            // range asked for.
            AddrRange win{fr->offset_in_region, fr->addr.size};
            if (!addrrange_intersects(want, win)) {
                continue;
            }
            AddrRange x = addrrange_intersection(want, win);
            MemoryRegionSlice s = section_from_flat_range(fr, view);
            s.offset_within_region = (hwaddr)x.start;
            // Clearing region offsets 0x1000 to 0x2FFF through a range at 0xA0000 that shows the
            // region from offset 0x2000 gives x.start = 0x2000, so the reported address is 0xA0000
            // and the size 0x1000.
            s.offset_within_address_space = (hwaddr)(fr->addr.start + x.start - fr->offset_in_region);
            s.size = x.size;
            l->log_clear(l, &s);
        }
        flatview_unref(view);
    }
}

// A null region means all of them. Listeners that sync by range are called for logged ranges
// alone, while one with a global sync is called once whatever the region, since it cannot be
// narrowed down.
void memory_region_sync_dirty_bitmap(MemoryRegion *mr, bool last_stage)
{
    for (MemoryTopologyListener *l : memory_listeners) {
        if (l->log_sync) {
            FlatView *view = address_space_get_flatview(l->address_space);
            for (unsigned i = 0; i < view->nr; i++) {
                FlatViewRange *fr = &view->ranges[i];
                if (fr->dirty_log_mask && (!mr || fr->mr == mr)) {
                    MemoryRegionSlice s = section_from_flat_range(fr, view);
                    l->log_sync(l, &s);
                }
            }
            flatview_unref(view);
            trace_memory_region_sync_dirty(mr ? memory_region_name(mr) : "(all)", l->name, 0);
        } else if (l->log_sync_global) {
            l->log_sync_global(l, last_stage);
            trace_memory_region_sync_dirty(mr ? memory_region_name(mr) : "(all)", l->name, 1);
        }
    }
}

void memory_global_dirty_log_sync(bool last_stage)
{
    memory_region_sync_dirty_bitmap(nullptr, last_stage);
}

void memory_global_after_dirty_log_sync(void)
{
    LISTENERS_FORWARD(memory_listeners, log_global_after_sync);
}

DirtySnapshot *memory_region_snapshot_and_clear_dirty(MemoryRegion *mr, hwaddr addr,
                                                      hwaddr size, unsigned client)
{
    assert(mr->ram_block);
    // The order matters: listeners first deliver the dirty state they still hold, then bits are
    // copied and cleared together, and the after-sync hook runs once the bitmap has been taken.
    memory_region_sync_dirty_bitmap(mr, false);
    DirtySnapshot *snap = physical_memory_snapshot_and_clear_dirty(mr, addr, size, client);
    memory_global_after_dirty_log_sync();
    return snap;
}

bool memory_region_snapshot_get_dirty(MemoryRegion *mr, DirtySnapshot *snap, hwaddr addr,
                                      hwaddr size)
{
    assert(mr->ram_block);
    // The snapshot is looked up by RAM address, so the region offset is moved by the start of its
    // block.
    return physical_memory_snapshot_get_dirty(snap, memory_region_get_ram_addr(mr) + addr, size);
}

// Stops requested while the machine is not running wait until it runs.
static unsigned postponed_stop_flags;
// Not null while a stop waits for the machine to run; it doubles as the flag for that state.
static VMChangeStateEntry *vmstate_change;

static void memory_global_dirty_log_do_stop(unsigned flags);

bool memory_global_dirty_log_start(unsigned flags, Error **errp)
{
    assert(flags && !(flags & ~GLOBAL_DIRTY_MASK));
    if (vmstate_change) {
        // A start cancels the pending stop of the same reasons.
        postponed_stop_flags &= ~flags;
        // Reasons that are not being started again are stopped now and no longer wait for the
        // machine to run.
        if (postponed_stop_flags) {
            memory_global_dirty_log_do_stop(postponed_stop_flags);
            postponed_stop_flags = 0;
        }
        yavo_del_vm_change_state_handler(vmstate_change);
        vmstate_change = nullptr;
    }
    // Reasons already active need nothing more; if none is left, the call succeeds at once.
    flags &= ~global_dirty_tracking;
    if (!flags) {
        return true;
    }
    unsigned old = global_dirty_tracking;
    global_dirty_tracking |= flags;
    trace_global_dirty_changed(global_dirty_tracking);
    // Listeners and views care whether tracking is on, not why. A further reason is just recorded.
    if (!old) {
        for (size_t i = 0; i < memory_listeners.size(); i++) {
            MemoryTopologyListener *l = memory_listeners[i];
            if (l->log_global_start && !l->log_global_start(l, errp)) {
                // Undoes the listeners before the one that failed, last started first. The failing
                // one is left out, and the new flags are taken back.
                for (size_t k = i; k-- > 0;) {
                    if (memory_listeners[k]->log_global_stop) {
                        memory_listeners[k]->log_global_stop(memory_listeners[k]);
                    }
                }
                global_dirty_tracking &= ~flags;
                trace_global_dirty_changed(global_dirty_tracking);
                return false;
            }
        }
        memory_region_transaction_begin();
        // Forced, because no region changed, yet the logging masks stored in the flat ranges now
        // need the migration bit.
        memory_region_update_pending = true;
        memory_region_transaction_commit();
    }
    return true;
}

static void memory_vm_change_state_handler(void *, bool running, RunState)
{
    // Called for each change of state; a change that does not set the machine running leaves the
    // stop pending.
    if (!running) {
        return;
    }
    assert(vmstate_change);
    if (postponed_stop_flags) {
        memory_global_dirty_log_do_stop(postponed_stop_flags);
        postponed_stop_flags = 0;
    }
    yavo_del_vm_change_state_handler(vmstate_change);
    vmstate_change = nullptr;
}

void memory_global_dirty_log_stop(unsigned flags)
{
    if (!runstate_is_running()) {
        postponed_stop_flags |= flags;
        // One handler serves all stops that are waiting; further ones just add their flags.
        if (!vmstate_change) {
            vmstate_change = yavo_add_vm_change_state_handler(memory_vm_change_state_handler, nullptr);
        }
        return;
    }
    memory_global_dirty_log_do_stop(flags);
}

static void memory_global_dirty_log_do_stop(unsigned flags)
{
    assert(flags && !(flags & ~GLOBAL_DIRTY_MASK));
    // Stopping a reason that is not active is a caller's error.
    assert((global_dirty_tracking & flags) == flags);
    global_dirty_tracking &= ~flags;
    trace_global_dirty_changed(global_dirty_tracking);
    if (!global_dirty_tracking) {
        memory_region_transaction_begin();
        // Rendering again takes the migration bit out of the flat ranges. The listeners thus get
        // log_stop for the ranges before the global stop below.
        memory_region_update_pending = true;
        memory_region_transaction_commit();
        LISTENERS_REVERSE(memory_listeners, log_global_stop);
    }
}

// ---------------------------------------------------------------------------
// Region lookup

MemoryRegionSlice memory_region_find(MemoryRegion *mr, hwaddr addr, uint64_t size)
{
    MemoryRegionSlice ret{};
    RCU_READ_LOCK_GUARD();
    MemoryRegion *root = mr;
    // Turns the offset within MR into an address in the outermost container, which must be the
    // root of a space; otherwise the empty result is returned.
    for (; root->container; root = root->container) {
        addr += root->addr;
    }
    GuestAddressSpace *as = nullptr;
    for (guint i = 0; memory_address_spaces && i < memory_address_spaces->len; i++) {
        GuestAddressSpace *a = (GuestAddressSpace *)g_ptr_array_index(memory_address_spaces, i);
        if (a->root == root) {
            as = a;
            break;
        }
    }
    if (!as) {
        return ret;
    }
    FlatView *view = address_space_to_flatview(as);
    AddrRange range{addr, size};
    unsigned lo = 0, hi = view->nr;
    int found = -1;
    // Finds some range that overlaps the request, not necessarily the first one.
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        FlatViewRange *fr = &view->ranges[mid];
        if (fr->addr.start + fr->addr.size <= range.start) {
            lo = mid + 1;
        } else if (fr->addr.start >= range.start + range.size) {
            hi = mid;
        } else {
            found = (int)mid;
            break;
        }
    }
    if (found < 0) {
        return ret;
    }
    // Steps back to the lowest range that overlaps, so that the result begins as near to the
    // requested address as possible.
    while (found > 0 && addrrange_intersects(view->ranges[found - 1].addr, range)) {
        found--;
    }
    FlatViewRange *fr = &view->ranges[found];
    AddrRange x = addrrange_intersection(fr->addr, range);
    ret.mr = fr->mr;
    ret.fv = view;
    // A flat range at 0x4000 showing region offset 0x100, asked for address 0x4010, gives region
    // offset 0x110. The size is cut to this one range, so a longer request needs further calls.
    ret.offset_within_region = fr->offset_in_region + (hwaddr)(x.start - fr->addr.start);
    ret.size = x.size;
    ret.offset_within_address_space = (hwaddr)x.start;
    ret.readonly = fr->readonly;
    ret.nonvolatile = fr->nonvolatile;
    // The caller owns this reference and must drop it with memory_region_unref. The view in the
    // result carries no reference of its own.
    memory_region_ref(ret.mr);
    return ret;
}

bool memory_region_present(MemoryRegion *container, hwaddr addr)
{
    MemoryRegionSlice s = memory_region_find(container, addr, 1);
    if (!s.mr) {
        return false;
    }
    memory_region_unref(s.mr);
    // True if something other than the container itself answers at the address. The pointer is
    // compared and not followed, so dropping the reference first does no harm.
    return s.mr != container;
}

// The copy holds references on the region and on the view, so it may outlive the RCU section. The
// source view must still be alive, as the assertion demands. Free it with
// memory_region_section_free_copy.
MemoryRegionSlice *memory_region_section_new_copy(const MemoryRegionSlice *s)
{
    MemoryRegionSlice *copy = g_new(MemoryRegionSlice, 1);
    *copy = *s;
    memory_region_ref(copy->mr);
    if (copy->fv) {
        bool ret = flatview_ref(copy->fv);
        assert(ret);
    }
    return copy;
}

void memory_region_section_free_copy(MemoryRegionSlice *s)
{
    if (s->fv) {
        flatview_unref(s->fv);
    }
    memory_region_unref(s->mr);
    g_free(s);
}

// ---------------------------------------------------------------------------
// The memory tree text

static void mtree_describe(GString *out, const char *label, Object *obj)
{
    // Prefers a device's id, then the object path, and falls back on the type name for an object
    // outside the tree.
    DeviceState *dev = (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE);
    g_string_append_printf(out, " %s:{%s", label, dev ? "dev" : "obj");
    if (dev && dev->id) {
        g_string_append_printf(out, " id=%s}", dev->id);
        return;
    }
    char *path = object_get_canonical_path(obj);
    if (path) {
        g_string_append_printf(out, " path=%s", path);
        g_free(path);
    } else {
        g_string_append_printf(out, " type=%s", object_get_typename(obj));
    }
    g_string_append(out, "}");
}

static void mtree_owner(GString *out, MemoryRegion *mr)
{
    Object *parent = OBJECT(mr)->parent;
    if (!mr->owner && !parent) {
        g_string_append(out, " orphan");
        return;
    }
    if (mr->owner) {
        mtree_describe(out, "owner", mr->owner);
    }
    // The parent is shown when it differs from the owner, which avoids printing the same object
    // twice.
    if (parent && parent != mr->owner) {
        mtree_describe(out, "parent", parent);
    }
}

static void mtree_print_mr(GString *out, MemoryRegion *mr, unsigned level, hwaddr base,
                           std::vector<MemoryRegion *> &aliases, bool owner, bool disabled)
{
    Int128 start = (Int128)base + mr->addr;
    // Ends are inclusive. An empty region is shown with its end equal to its start, since
    // subtracting 1 from it would wrap.
    Int128 end = mr->size ? start + mr->size - 1 : start;
    bool overflow = start < base || end < start;
    hwaddr cur_start = (hwaddr)start;
    hwaddr cur_end = (hwaddr)end;
    if (overflow || end > (Int128)UINT64_MAX) {
        g_string_append(out, "[DETECTED OVERFLOW!] ");
    }
    if (mr->enabled || disabled) {
        for (unsigned i = 0; i < level; i++) {
            g_string_append(out, "  ");
        }
        if (mr->alias) {
            // Each target is noted once, so that mtree_info_to can print its tree after the
            // address spaces.
            if (std::find(aliases.begin(), aliases.end(), mr->alias) == aliases.end()) {
                aliases.push_back(mr->alias);
            }
            hwaddr as = mr->alias_offset;
            hwaddr ae = mr->size ? mr->alias_offset + (hwaddr)(mr->size - 1) : mr->alias_offset;
            g_string_append_printf(out, "%016llx-%016llx (prio %d, %s%s): alias %s @%s %016llx-%016llx%s",
                                   (unsigned long long)cur_start, (unsigned long long)cur_end,
                                   mr->priority, mr->nonvolatile ? "nv-" : "",
                                   memory_region_type(mr), memory_region_name(mr),
                                   memory_region_name(mr->alias), (unsigned long long)as,
                                   (unsigned long long)ae, mr->enabled ? "" : " [disabled]");
        } else {
            g_string_append_printf(out, "%016llx-%016llx (prio %d, %s%s): %s%s",
                                   (unsigned long long)cur_start, (unsigned long long)cur_end,
                                   mr->priority, mr->nonvolatile ? "nv-" : "",
                                   memory_region_type(mr), memory_region_name(mr),
                                   mr->enabled ? "" : " [disabled]");
        }
        if (owner) {
            mtree_owner(out, mr);
        }
        g_string_append(out, "\n");
    }
    if (!mr->subregions) {
        return;
    }
    std::vector<MemoryRegion *> subs;
    for (guint k = 0; k < mr->subregions->len; k++) {
        subs.push_back((MemoryRegion *)g_ptr_array_index(mr->subregions, k));
    }
    // Sorted by address for reading, with the higher priority first where addresses are equal. The
    // region's own list is in priority order and must not be changed, hence the copy.
    std::stable_sort(subs.begin(), subs.end(), [](MemoryRegion *a, MemoryRegion *b) {
        if (a->addr != b->addr) {
            return a->addr < b->addr;
        }
        return a->priority > b->priority;
    });
    for (MemoryRegion *sub : subs) {
        // Subregions are visited even when this region is disabled and was not printed.
        mtree_print_mr(out, sub, level + 1, cur_start, aliases, owner, disabled);
    }
}

static void mtree_print_flatview(GString *out, FlatView *view,
                                 const std::vector<GuestAddressSpace *> &spaces, bool dispatch_tree,
                                 bool owner)
{
    for (GuestAddressSpace *as : spaces) {
        g_string_append_printf(out, " AS \"%s\", root: %s", as->name, memory_region_name(as->root));
        if (as->root->alias) {
            g_string_append_printf(out, ", alias %s", memory_region_name(as->root->alias));
        }
        g_string_append(out, "\n");
    }
    g_string_append_printf(out, " Root memory region: %s\n",
                           view->root ? memory_region_name(view->root) : "(none)");
    if (!view->nr) {
        g_string_append(out, "  No rendered FlatView\n\n");
        return;
    }
    for (unsigned i = 0; i < view->nr; i++) {
        FlatViewRange *fr = &view->ranges[i];
        MemoryRegion *mr = fr->mr;
        unsigned long long s = (unsigned long long)fr->addr.start;
        unsigned long long e = (unsigned long long)(fr->addr.start + fr->addr.size - 1);
        // A range can be read-only because a container or alias above it is, even if the region
        // itself is plain RAM, so the range's flag comes first.
        const char *type = fr->readonly ? "rom" : memory_region_type(mr);
        if (fr->offset_in_region) {
            g_string_append_printf(out, "  %016llx-%016llx (prio %d, %s%s): %s @%016llx", s, e,
                                   mr->priority, fr->nonvolatile ? "nv-" : "", type,
                                   memory_region_name(mr),
                                   (unsigned long long)fr->offset_in_region);
        } else {
            g_string_append_printf(out, "  %016llx-%016llx (prio %d, %s%s): %s", s, e, mr->priority,
                                   fr->nonvolatile ? "nv-" : "", type, memory_region_name(mr));
        }
        if (owner) {
            mtree_owner(out, mr);
        }
        g_string_append(out, "\n");
    }
    if (dispatch_tree && view->root) {
        mtree_print_dispatch(out, view->dispatch, view->root);
    }
    g_string_append(out, "\n");
}

void mtree_info_to(GString *out, bool flatview, bool dispatch_tree, bool owner, bool disabled)
{
    std::vector<GuestAddressSpace *> spaces;
    for (guint i = 0; memory_address_spaces && i < memory_address_spaces->len; i++) {
        spaces.push_back((GuestAddressSpace *)g_ptr_array_index(memory_address_spaces, i));
    }
    if (flatview) {
        // Views in order of their first address space, so the text is stable.
        std::vector<std::pair<FlatView *, std::vector<GuestAddressSpace *>>> views;
        for (GuestAddressSpace *as : spaces) {
            // Takes one reference per space. Spaces that share a view gather under one entry, and
            // the loop at the end drops as many references as there are spaces in it.
            FlatView *view = address_space_get_flatview(as);
            auto it = std::find_if(views.begin(), views.end(),
                                   [&](auto &p) { return p.first == view; });
            if (it == views.end()) {
                views.push_back({view, {as}});
            } else {
                it->second.push_back(as);
            }
        }
        int n = 0;
        for (auto &p : views) {
            g_string_append_printf(out, "FlatView #%d\n", n++);
            mtree_print_flatview(out, p.first, p.second, dispatch_tree, owner);
        }
        for (auto &p : views) {
            for (size_t k = 0; k < p.second.size(); k++) {
                flatview_unref(p.first);
            }
        }
        return;
    }
    std::vector<std::pair<MemoryRegion *, std::vector<GuestAddressSpace *>>> groups;
    // Spaces with the same root are grouped, so that their tree is printed once below all their
    // names.
    for (GuestAddressSpace *as : spaces) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](auto &p) { return p.first == as->root; });
        if (it == groups.end()) {
            groups.push_back({as->root, {as}});
        } else {
            it->second.push_back(as);
        }
    }
    std::vector<MemoryRegion *> aliases;
    for (auto &g : groups) {
        std::stable_sort(g.second.begin(), g.second.end(),
                         [](GuestAddressSpace *a, GuestAddressSpace *b) {
                             return strcmp(a->name, b->name) < 0;
                         });
        for (GuestAddressSpace *as : g.second) {
            g_string_append_printf(out, "address-space: %s\n", as->name);
        }
        mtree_print_mr(out, g.first, 1, 0, aliases, owner, disabled);
        g_string_append(out, "\n");
    }
    // Uses an index and reads the size each time, because printing an alias target can append
    // further targets to the vector.
    for (size_t i = 0; i < aliases.size(); i++) {
        MemoryRegion *mr = aliases[i];
        g_string_append_printf(out, "memory-region: %s\n", memory_region_name(mr));
        mtree_print_mr(out, mr, 1, 0, aliases, owner, disabled);
        g_string_append(out, "\n");
    }
}

void mtree_info(bool flatview, bool dispatch_tree, bool owner, bool disabled)
{
    GString *out = g_string_new(nullptr);
    mtree_info_to(out, flatview, dispatch_tree, owner, disabled);
    yavo_printf("%s", out->str);
    g_string_free(out, true);
}

// ---------------------------------------------------------------------------
// Global memory objects

MemoryRegion io_mem_unassigned;
// The spaces for memory and for I/O ports. Both are set up by machine_memory_init and must not be
// used before it.
GuestAddressSpace address_space_memory;
GuestAddressSpace address_space_io;
static MemoryRegion *system_memory;
static MemoryRegion *system_io;

static uint64_t unassigned_io_read(void *, hwaddr, unsigned)
{
    // The accessor masks this to the access size, so a 2-byte read gives 0xFFFF.
    return UINT64_MAX;
}

static void unassigned_io_write(void *, hwaddr, uint64_t, unsigned)
{
}

// Size limits of zero accept all sizes, and the missing accepts hook refuses nothing, so an
// aligned access to an unclaimed port succeeds.
const MemoryRegionAccessOps unassigned_io_ops = {
    .read = unassigned_io_read,
    .write = unassigned_io_write,
    .read_with_attrs = nullptr,
    .write_with_attrs = nullptr,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {0, 0, false, nullptr},
    .impl = {0, 0, false},
};

// Gives all ones cut to the access size, such as 0xFFFF for 2 bytes, together with an error,
// unlike unassigned_io_read, which reports success.
static MemAccessResult bus_hole_read(void *, hwaddr, uint64_t *data, unsigned size,
                                     MemAccessAttrs)
{
    *data = size >= 8 ? UINT64_MAX : (1ull << (size * 8)) - 1;
    return MEMTX_DECODE_ERROR;
}

static MemAccessResult bus_hole_write(void *, hwaddr, uint64_t, unsigned, MemAccessAttrs)
{
    return MEMTX_DECODE_ERROR;
}

// Implementation sizes up to 8 make an access reach the callbacks in one piece. The unaligned flag
// is set in both places, as memory_region_init_io requires.
const MemoryRegionAccessOps bus_hole_ops = {
    .read = nullptr,
    .write = nullptr,
    .read_with_attrs = bus_hole_read,
    .write_with_attrs = bus_hole_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 8, true, nullptr},
    .impl = {1, 8, true},
};

// ---------------------------------------------------------------------------
// Types

static void memory_region_initfn(Object *obj)
{
    MemoryRegion *mr = (MemoryRegion *)obj;
    // A region has operations from the start, so dispatching to a container is refused and does
    // not follow a null pointer.
    mr->ops = &unassigned_mem_ops;
    mr->enabled = true;
    mr->romd = true;
}

static void memory_region_get_container(Object *obj, Visitor *v, const char *name, void *,
                                        Error **errp)
{
    MemoryRegion *mr = (MemoryRegion *)obj;
    char *path = (char *)"";
    // Kept apart from path, which may point to a string literal that must not be freed.
    char *owned = nullptr;
    if (mr->container) {
        owned = object_get_canonical_path(OBJECT(mr->container));
        if (owned) {
            path = owned;
        }
    }
    visit_type_str(v, name, &path, errp);
    g_free(owned);
}

static Object *memory_region_resolve_container(Object *obj, void *, const char *)
{
    // Gives the container object itself, or null, while the getter above reports its path as text.
    return OBJECT(((MemoryRegion *)obj)->container);
}

static void memory_region_get_addr(Object *obj, Visitor *v, const char *name, void *,
                                   Error **errp)
{
    uint64_t value = ((MemoryRegion *)obj)->addr;
    visit_type_uint64(v, name, &value, errp);
}

static void memory_region_get_priority(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    int32_t value = ((MemoryRegion *)obj)->priority;
    visit_type_int32(v, name, &value, errp);
}

static void memory_region_get_size_prop(Object *obj, Visitor *v, const char *name, void *,
                                        Error **errp)
{
    // Goes through memory_region_size, so a region spanning 2^64 bytes is reported as UINT64_MAX.
    uint64_t value = memory_region_size((MemoryRegion *)obj);
    visit_type_uint64(v, name, &value, errp);
}

static void memory_region_class_init(ObjectClass *klass, void *)
{
    // The properties are given a getter and no setter: containment, address, priority and size
    // change through the functions above, which update the views.
    ObjectProperty *op = object_class_property_add(klass, "container", "link<" TYPE_MEMORY_REGION ">",
                                                   memory_region_get_container, nullptr, nullptr,
                                                   nullptr);
    op->resolve = memory_region_resolve_container;
    object_class_property_add(klass, "addr", "uint64", memory_region_get_addr, nullptr, nullptr,
                              nullptr);
    object_class_property_add(klass, "priority", "uint32", memory_region_get_priority, nullptr,
                              nullptr, nullptr);
    object_class_property_add(klass, "size", "uint64", memory_region_get_size_prop, nullptr,
                              nullptr, nullptr);
}

static void iommu_memory_region_initfn(Object *obj)
{
    MemoryRegion *mr = (MemoryRegion *)obj;
    // Marks instances of all derived IOMMU types; memory_region_is_iommu and iommu_of rely on this
    // flag and not on the object type.
    mr->iommu = true;
}

// The IOMMU type is abstract because its class hooks, translate among them, come from derived
// types. It names no finalizer of its own.
static const TypeDescriptor memory_region_types[] = {
    {.name = TYPE_MEMORY_REGION,
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(MemoryRegion),
     .instance_align = 0,
     .instance_init = memory_region_initfn,
     .instance_post_init = nullptr,
     .instance_finalize = memory_region_finalize,
     .abstract = false,
     .class_size = 0,
     .class_init = memory_region_class_init,
     .class_base_init = nullptr,
     .class_data = nullptr,
     .interfaces = nullptr},
    {.name = TYPE_IOMMU_MEMORY_REGION,
     .parent = TYPE_MEMORY_REGION,
     .instance_size = sizeof(IommuRegion),
     .instance_align = 0,
     .instance_init = iommu_memory_region_initfn,
     .instance_post_init = nullptr,
     .instance_finalize = nullptr,
     .abstract = true,
     .class_size = sizeof(IommuRegionClass),
     .class_init = nullptr,
     .class_base_init = nullptr,
     .class_data = nullptr,
     .interfaces = nullptr},
};

static void memory_register_types(void)
{
    // The count must match the number of entries in memory_region_types.
    type_register_static_array(memory_region_types, 2);
}
type_init(memory_register_types)

void machine_memory_init(void)
{
    if (!io_mem_unassigned.ops) {
        // Views built before start-up (tests) may have set it up already.
        memory_region_init_io(&io_mem_unassigned, nullptr, &unassigned_mem_ops, nullptr, nullptr,
                              UINT64_MAX);
        // Its operations hold no state and refuse every access, so the big lock is not needed.
        memory_region_enable_lockless_io(&io_mem_unassigned);
    }
    system_memory = g_new0(MemoryRegion, 1);
    // The root has no owner and is a pure container, so an address that no subregion claims is
    // left out of the view.
    memory_region_init(system_memory, nullptr, "system", UINT64_MAX);
    address_space_init(&address_space_memory, system_memory, "memory");
    system_io = g_new0(MemoryRegion, 1);
    // The port space has 0x10000 addresses. Unlike the memory root, this one is a leaf and
    // therefore fills the gaps between the port regions itself.
    memory_region_init_io(system_io, nullptr, &unassigned_io_ops, nullptr, "io", 0x10000);
    // The root answers every port nothing claims: all ones on reads, writes
    // dropped, no state. Its own accesses need no big lock; the ports placed
    // in it keep their own regions' setting.
    memory_region_enable_lockless_io(system_io);
    address_space_init(&address_space_io, system_io, "I/O");
}

MemoryRegion *get_system_memory(void)
{
    // Null until machine_memory_init has run. The pointer is returned without a reference, as is
    // that of get_system_io.
    return system_memory;
}

MemoryRegion *get_system_io(void)
{
    return system_io;
}
