// RAM discard manager: which parts of a RAM region are populated, as the
// conjunction of any number of discard sources, with listeners told about
// every populate and discard. And the RAM block attributes, the discard
// source that tracks private guest memory page by page.
#pragma once

#include <stdint.h>

#include "system/memory.h"

#define TYPE_RAM_DISCARD_SOURCE "ram-discard-source"
#define TYPE_RAM_DISCARD_MANAGER "ram-discard-manager"
#define TYPE_RAM_BLOCK_ATTRIBUTES "ram-block-attributes"

// A discard source is any object implementing the "ram-discard-source"
// interface.
typedef Object RamDiscardSource;

struct RamDiscardSourceClass {
    InterfaceClass parent_class;
    // Granularity in bytes (non-zero) at which the source tracks the region.
    uint64_t (*get_min_granularity)(const RamDiscardSource *rds, const MemoryRegion *mr);
    // Whether the whole slice is populated for this source.
    bool (*is_populated)(const RamDiscardSource *rds, const MemoryRegionSlice *section);
};

struct RamDiscardWatcher;
typedef int (*NotifyRamPopulate)(RamDiscardWatcher *rdl, MemoryRegionSlice *section);
typedef void (*NotifyRamDiscard)(RamDiscardWatcher *rdl, MemoryRegionSlice *section);

struct RamDiscardWatcher {
    NotifyRamPopulate notify_populate;  // 0 accepts, a negative error refuses
    NotifyRamDiscard notify_discard;
    MemoryRegionSlice *section;  // the tracker's copy while registered
    RamDiscardWatcher *next;
};

struct RamDiscardSourceEntry {
    RamDiscardSource *rds;
    RamDiscardSourceEntry *next;
};

struct RamDiscardTracker {
    Object parent_obj;
    MemoryRegion *mr;
    RamDiscardSourceEntry *source_list;  // most recently added first
    uint64_t min_granularity;
    RamDiscardWatcher *rdl_list;  // most recently registered first
};

// 0 continues a replay; anything else stops it and is returned.
typedef int (*ReplayRamDiscardState)(const MemoryRegionSlice *section, void *opaque);

RamDiscardTracker *ram_discard_manager_new(MemoryRegion *mr);
int ram_discard_manager_add_source(RamDiscardTracker *rdm, RamDiscardSource *source);
int ram_discard_manager_del_source(RamDiscardTracker *rdm, RamDiscardSource *source);
uint64_t ram_discard_manager_get_min_granularity(const RamDiscardTracker *rdm,
                                                 const MemoryRegion *mr);
bool ram_discard_manager_is_populated(const RamDiscardTracker *rdm,
                                      const MemoryRegionSlice *section);
int ram_discard_manager_replay_populated(const RamDiscardTracker *rdm,
                                         const MemoryRegionSlice *section,
                                         ReplayRamDiscardState replay_fn, void *opaque);
int ram_discard_manager_replay_discarded(const RamDiscardTracker *rdm,
                                         const MemoryRegionSlice *section,
                                         ReplayRamDiscardState replay_fn, void *opaque);
int ram_discard_manager_notify_populate(RamDiscardTracker *rdm, RamDiscardSource *source,
                                        uint64_t offset, uint64_t size);
void ram_discard_manager_notify_discard(RamDiscardTracker *rdm, RamDiscardSource *source,
                                        uint64_t offset, uint64_t size);
void ram_discard_manager_notify_discard_all(RamDiscardTracker *rdm, RamDiscardSource *source);
void ram_discard_manager_register_listener(RamDiscardTracker *rdm, RamDiscardWatcher *rdl,
                                           MemoryRegionSlice *section);
void ram_discard_manager_unregister_listener(RamDiscardTracker *rdm, RamDiscardWatcher *rdl);
int ram_discard_manager_replay_populated_to_listeners(RamDiscardTracker *rdm);

RamDiscardTracker *memory_region_get_ram_discard_manager(MemoryRegion *mr);
int memory_region_add_ram_discard_source(MemoryRegion *mr, RamDiscardSource *source);
void memory_region_del_ram_discard_source(MemoryRegion *mr, RamDiscardSource *source);

// ---------------------------------------------------------------------------
// RAM block attributes

struct RamBlockAttributes {
    Object parent_obj;
    RAMBlock *ram_block;
    unsigned bitmap_size;  // bits, one per host page of the region
    uint32_t *bitmap;      // 1 populated (shared), 0 discarded (private)
};

RamBlockAttributes *ram_block_attributes_create(RAMBlock *ram_block);
void ram_block_attributes_destroy(RamBlockAttributes *attr);
int ram_block_attributes_state_change(RamBlockAttributes *attr, uint64_t offset, uint64_t size,
                                      bool to_discard);
