// Records shared by the region, flat-view, dispatch and access code of the
// memory API; not for device models.
#pragma once

#include "system/memory.h"

struct AddrRange {
    Int128 start;
    Int128 size;
};

struct FlatViewRange {
    MemoryRegion *mr;
    hwaddr offset_in_region;
    AddrRange addr;
    uint8_t dirty_log_mask;
    bool romd;
    bool readonly;
    bool nonvolatile;
    bool unmergeable;
};

struct RegionIoEventFd {
    AddrRange addr;  // region offsets; address-space offsets in a space's array
    bool match_data;
    uint64_t data;
    EventNotifier *e;
};

struct CoalescedRange {
    AddrRange addr;
    CoalescedRange *next;
};

struct MapClient {
    YAVOBH *bh;
    MapClient *next;
};

// Dispatch tables (physmem.cpp).
AddressDispatch *address_space_dispatch_new(FlatView *fv);
void flatview_add_to_dispatch(FlatView *fv, MemoryRegionSlice *section);
void address_space_dispatch_compact(AddressDispatch *d);
void address_space_dispatch_free(AddressDispatch *d);
// A dispatch for FV with the same sections and tree as SRC, which stays
// as it is: for a view whose ranges differ from SRC's view only in
// attributes the dispatch does not hold.
AddressDispatch *address_space_dispatch_clone(const AddressDispatch *src, FlatView *fv);

// Views made by transactions since start: with a new dispatch tree, taken
// over unchanged from before the transaction, with a copied tree.
extern uint64_t flatview_rebuilds, flatview_reuses, flatview_clones;
void mtree_print_dispatch(GString *out, AddressDispatch *d, MemoryRegion *root);

// Reads and writes the bits the dirty hook and accesses need.
bool memory_access_is_direct(MemoryRegion *mr, bool is_write, MemAccessAttrs attrs);
void invalidate_and_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr length);

static inline MemoryRegionSlice section_from_flat_range(const FlatViewRange *fr, FlatView *fv)
{
    MemoryRegionSlice s{};
    s.size = fr->addr.size;
    s.mr = fr->mr;
    s.fv = fv;
    s.offset_within_region = fr->offset_in_region;
    s.offset_within_address_space = (hwaddr)fr->addr.start;
    s.readonly = fr->readonly;
    s.nonvolatile = fr->nonvolatile;
    s.unmergeable = fr->unmergeable;
    return s;
}

extern GPtrArray *memory_address_spaces;  // GuestAddressSpace *, creation order
