// Pictures of guest memory for dumps: which guest-physical ranges are RAM
// and where they live on the host, and which guest-virtual ranges map to
// which physical ones.
#pragma once

#include <stdint.h>

#include "system/memory.h"

struct GuestRamBlock {
    hwaddr target_start;
    hwaddr target_end;
    uint8_t *host_addr;
    MemoryRegion *mr;  // a reference on its owner is held
    GuestRamBlock *next;
};

struct GuestRamBlockList {
    unsigned num;
    GuestRamBlock *head;  // ascending target addresses
    GuestRamBlock *tail;
};

struct GuestMapping {
    hwaddr phys_addr;
    hwaddr virt_addr;  // 0 for none
    ram_addr_t length;
    GuestMapping *next;
};

struct GuestMappingList {
    unsigned num;
    GuestMapping *last_mapping;  // the most recently created or extended one
    GuestMapping *head;          // ordered by physical address
};

void guest_phys_blocks_init(GuestRamBlockList *list);
void guest_phys_blocks_free(GuestRamBlockList *list);
void guest_phys_blocks_append(GuestRamBlockList *list);

void memory_mapping_list_init(GuestMappingList *list);
void memory_mapping_list_free(GuestMappingList *list);
void memory_mapping_list_add_merge_sorted(GuestMappingList *list, hwaddr phys_addr,
                                          hwaddr virt_addr, ram_addr_t length);
bool yavo_get_guest_memory_mapping(GuestMappingList *list, const GuestRamBlockList *guest_phys_blocks,
                                   Error **errp);
void yavo_get_guest_simple_memory_mapping(GuestMappingList *list,
                                          const GuestRamBlockList *guest_phys_blocks);
void memory_mapping_filter(GuestMappingList *list, int64_t begin, int64_t length);
