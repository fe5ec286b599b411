// Guest memory access through address spaces: buffer reads and writes that
// split at region boundaries (RAM copied directly, MMIO dispatched), loads
// and stores, validity checks, mapping with bounce buffers, and caches for
// repeated accesses to one range.
//
// Guest-controlled addresses and lengths are safe here: a piece that lies in
// no region goes to the unassigned region (decode error, reads give 0), RAM
// copies are clamped to their section and RAM block, and an access never
// wraps past the top of the 64-bit space.
#pragma once

#include <string.h>

#include "system/memory.h"

// Translation (inside an RCU read section). A write through a read-only
// view of RAM (a read-only alias or container) reaches a region that
// refuses it as a ROM does, so the RAM stays unchanged.
MemoryRegion *flatview_translate(FlatView *fv, hwaddr addr, hwaddr *xlat, hwaddr *plen,
                                 bool is_write, MemAccessAttrs attrs);
static inline MemoryRegion *address_space_translate(GuestAddressSpace *as, hwaddr addr,
                                                    hwaddr *xlat, hwaddr *len, bool is_write,
                                                    MemAccessAttrs attrs)
{
    return flatview_translate(address_space_to_flatview(as), addr, xlat, len, is_write, attrs);
}
// The slice an access reaches with its read-only flag, for callers that
// handle read-only views themselves (the translator's page table, loaders).
MemoryRegionSlice address_space_translate_slice(GuestAddressSpace *as, hwaddr addr, hwaddr *xlat,
                                                hwaddr *len, bool is_write, MemAccessAttrs attrs);

// The slice the translator's page table records for the guest-physical
// page at PAGE. A page the flat view splits among several sections (small
// MMIO regions sharing a page, RAM and MMIO in one page) gets the address
// space's split-page region instead, with *xlat = PAGE: it dispatches each
// access by its guest-physical address in the address space's current flat
// view, so the entry never names a section of a flat view that is gone.
MemoryRegionSlice address_space_translate_for_tlb(GuestAddressSpace *as, hwaddr page,
                                                  hwaddr *xlat, hwaddr *len,
                                                  MemAccessAttrs attrs);

// The RAM page at guest-physical PAGE when the RAM section that this
// thread's last address_space_translate_for_tlb found covers it and is
// still in the address space's current flat view (the caller holds the RCU
// read lock): its region, host and RAM addresses and whether the view maps
// it read-only. False otherwise, and the caller asks
// address_space_translate_for_tlb.
struct TlbRamPage {
    MemoryRegion *mr;
    uintptr_t host;
    ram_addr_t ram_addr;
    bool readonly;
};
bool address_space_tlb_ram_page(GuestAddressSpace *as, hwaddr page, TlbRamPage *out);

// The translation a device may cache for an address (all zero on failure).
IommuTranslation address_space_get_iotlb_entry(GuestAddressSpace *as, hwaddr addr, bool is_write,
                                               MemAccessAttrs attrs);

MemAccessResult address_space_read_full(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,
                                        void *buf, hwaddr len);
static inline MemAccessResult address_space_read(GuestAddressSpace *as, hwaddr addr,
                                                 MemAccessAttrs attrs, void *buf, hwaddr len)
{
    return address_space_read_full(as, addr, attrs, buf, len);
}
MemAccessResult address_space_write(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,
                                    const void *buf, hwaddr len);
MemAccessResult address_space_rw(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,
                                 void *buf, hwaddr len, bool is_write);
MemAccessResult address_space_set(GuestAddressSpace *as, hwaddr addr, uint8_t c, hwaddr len,
                                  MemAccessAttrs attrs);
MemAccessResult address_space_write_rom(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,
                                        const void *buf, hwaddr len);
void physical_memory_read(hwaddr addr, void *buf, hwaddr len);
void physical_memory_write(hwaddr addr, const void *buf, hwaddr len);
MemAccessResult flatview_read(FlatView *fv, hwaddr addr, MemAccessAttrs attrs, void *buf,
                              hwaddr len);
MemAccessResult flatview_write(FlatView *fv, hwaddr addr, MemAccessAttrs attrs, const void *buf,
                               hwaddr len);
void address_space_flush_icache_range(GuestAddressSpace *as, hwaddr addr, hwaddr len);

bool address_space_access_valid(GuestAddressSpace *as, hwaddr addr, hwaddr len, bool is_write,
                                MemAccessAttrs attrs);
bool address_space_is_io(GuestAddressSpace *as, hwaddr addr);
unsigned memory_access_size(MemoryRegion *mr, unsigned l, hwaddr addr);

// Loads return the value zero-extended; `result` may be null.
#define MEMORY_LDST_DECLARE(SUFFIX, TYPE)                                                    \
    TYPE address_space_ld##SUFFIX(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,   \
                                  MemAccessResult *result);                                  \
    void address_space_st##SUFFIX(GuestAddressSpace *as, hwaddr addr, TYPE val,               \
                                  MemAccessAttrs attrs, MemAccessResult *result);
#define MEMORY_LDST_DECLARE2(LD, ST, TYPE)                                                   \
    TYPE address_space_##LD(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,         \
                            MemAccessResult *result);                                        \
    void address_space_##ST(GuestAddressSpace *as, hwaddr addr, TYPE val, MemAccessAttrs attrs, \
                            MemAccessResult *result);
MEMORY_LDST_DECLARE2(ldub, stb, uint32_t)
MEMORY_LDST_DECLARE2(lduw, stw, uint32_t)
MEMORY_LDST_DECLARE2(ldl, stl, uint32_t)
MEMORY_LDST_DECLARE2(ldq, stq, uint64_t)
MEMORY_LDST_DECLARE2(lduw_le, stw_le, uint32_t)
MEMORY_LDST_DECLARE2(ldl_le, stl_le, uint32_t)
MEMORY_LDST_DECLARE2(ldq_le, stq_le, uint64_t)
MEMORY_LDST_DECLARE2(lduw_be, stw_be, uint32_t)
MEMORY_LDST_DECLARE2(ldl_be, stl_be, uint32_t)
MEMORY_LDST_DECLARE2(ldq_be, stq_be, uint64_t)

// Mapping: a host pointer for [addr, addr + *plen); *plen is reduced to what
// was mapped (0 and null when nothing could be).
void *address_space_map(GuestAddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write,
                        MemAccessAttrs attrs);
void address_space_unmap(GuestAddressSpace *as, void *buffer, hwaddr len, bool is_write,
                         hwaddr access_len);
void *physical_memory_map(hwaddr addr, hwaddr *plen, bool is_write);
void physical_memory_unmap(void *buffer, hwaddr len, bool is_write, hwaddr access_len);
void address_space_register_map_client(GuestAddressSpace *as, YAVOBH *bh);
void address_space_unregister_map_client(GuestAddressSpace *as, YAVOBH *bh);

// Caches for repeated accesses to one guest range (virtio rings).
struct AddressRangeCache {
    uint8_t *ptr;  // host pointer when the range is directly accessible
    hwaddr xlat;
    hwaddr len;
    FlatView *fv;
    MemoryRegionSlice mrs;
    bool is_write;
};

int64_t address_space_cache_init(AddressRangeCache *cache, GuestAddressSpace *as, hwaddr addr,
                                 hwaddr len, bool is_write);
void address_space_cache_invalidate(AddressRangeCache *cache, hwaddr addr, hwaddr access_len);
void address_space_cache_destroy(AddressRangeCache *cache);
MemAccessResult address_space_read_cached_slow(AddressRangeCache *cache, hwaddr addr, void *buf,
                                               hwaddr len);
MemAccessResult address_space_write_cached_slow(AddressRangeCache *cache, hwaddr addr,
                                                const void *buf, hwaddr len);

static inline MemAccessResult address_space_read_cached(AddressRangeCache *cache, hwaddr addr,
                                                        void *buf, hwaddr len)
{
    assert(addr < cache->len && len <= cache->len - addr);
    if (__builtin_expect(cache->ptr != nullptr, 1)) {
        memcpy(buf, cache->ptr + addr, len);
        return MEMTX_OK;
    }
    return address_space_read_cached_slow(cache, addr, buf, len);
}

static inline MemAccessResult address_space_write_cached(AddressRangeCache *cache, hwaddr addr,
                                                         const void *buf, hwaddr len)
{
    assert(addr < cache->len && len <= cache->len - addr);
    if (__builtin_expect(cache->ptr != nullptr, 1)) {
        memcpy(cache->ptr + addr, buf, len);
        address_space_cache_invalidate(cache, addr, len);
        return MEMTX_OK;
    }
    return address_space_write_cached_slow(cache, addr, buf, len);
}

#define MEMORY_LDST_CACHED_DECLARE2(LD, ST, TYPE)                                            \
    TYPE address_space_##LD##_cached_slow(AddressRangeCache *cache, hwaddr addr,             \
                                          MemAccessAttrs attrs, MemAccessResult *result);    \
    void address_space_##ST##_cached_slow(AddressRangeCache *cache, hwaddr addr, TYPE val,   \
                                          MemAccessAttrs attrs, MemAccessResult *result);
MEMORY_LDST_CACHED_DECLARE2(ldub, stb, uint32_t)
MEMORY_LDST_CACHED_DECLARE2(lduw, stw, uint32_t)
MEMORY_LDST_CACHED_DECLARE2(ldl, stl, uint32_t)
MEMORY_LDST_CACHED_DECLARE2(ldq, stq, uint64_t)
MEMORY_LDST_CACHED_DECLARE2(lduw_le, stw_le, uint32_t)
MEMORY_LDST_CACHED_DECLARE2(ldl_le, stl_le, uint32_t)
MEMORY_LDST_CACHED_DECLARE2(ldq_le, stq_le, uint64_t)
MEMORY_LDST_CACHED_DECLARE2(lduw_be, stw_be, uint32_t)
MEMORY_LDST_CACHED_DECLARE2(ldl_be, stl_be, uint32_t)
MEMORY_LDST_CACHED_DECLARE2(ldq_be, stq_be, uint64_t)

// Number of sections of a view's dispatch (for tests and the dispatch dump).
unsigned address_dispatch_section_count(FlatView *fv);
