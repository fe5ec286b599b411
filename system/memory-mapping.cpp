// Guest RAM block lists and guest memory mapping lists.

#include "system/memory-mapping.h"

#include <glib.h>

#include <utility>

#include "system/ram-discard.h"

void guest_phys_blocks_init(GuestRamBlockList *list)
{
    list->num = 0;
    list->head = list->tail = nullptr;
}

// Drops the region reference that guest_phys_block_add_section took for each block. The list ends
// up as after init, so it can be filled again.
void guest_phys_blocks_free(GuestRamBlockList *list)
{
    while (GuestRamBlock *b = list->head) {
        list->head = b->next;
        memory_region_unref(b->mr);
        g_free(b);
    }
    list->tail = nullptr;
    list->num = 0;
}

// Appends one section, or grows the tail block when the section carries straight on from it.
// Sections must arrive in ascending guest order without overlap, which the assert checks against
// the tail.
static void guest_phys_block_add_section(GuestRamBlockList *list,
                                         const MemoryRegionSlice *section)
{
    hwaddr target_start = section->offset_within_address_space;
    hwaddr target_end = target_start + int128_get64(section->size);
    uint8_t *host_addr = (uint8_t *)memory_region_get_ram_ptr(section->mr) +
                         section->offset_within_region;
    GuestRamBlock *predecessor = list->tail;
    if (predecessor) {
        assert(predecessor->target_end <= target_start);
        // Growing needs adjacency in the guest and on the host, within one region: a tail at
        // 0x0-0x1000 with host address H takes a section at 0x1000 only if that section's host
        // address is H + 0x1000. The block already holds a reference on the region, so no second
        // one is taken.
        if (predecessor->target_end == target_start &&
            predecessor->host_addr + (predecessor->target_end - predecessor->target_start) ==
                host_addr &&
            predecessor->mr == section->mr) {
            predecessor->target_end = target_end;
            return;
        }
    }
    auto *block = g_new0(GuestRamBlock, 1);
    block->target_start = target_start;
    block->target_end = target_end;
    block->host_addr = host_addr;
    block->mr = section->mr;
    memory_region_ref(section->mr);
    if (list->tail) {
        list->tail->next = block;
    } else {
        list->head = block;
    }
    list->tail = block;
    ++list->num;
}

// The listener must stay the first member, because the callback casts the listener pointer back to
// this struct.
struct PhysBlocksListener {
    MemoryTopologyListener listener;
    GuestRamBlockList *list;
};

// Adds the overlap of a populated part and the section being replayed. With a section at region
// offset 0x1000, size 0x3000 and guest address 0x80001000, a part covering 0x2000-0x6000 gives
// offset 0x2000, size 0x2000 and address 0x80002000.
static int add_populated_part(const MemoryRegionSlice *part, void *opaque)
{
    auto *ctx = (std::pair<GuestRamBlockList *, const MemoryRegionSlice *> *)opaque;
    MemoryRegionSlice tmp = *ctx->second;
    uint64_t start = part->offset_within_region;
    uint64_t end = start + int128_get64(part->size);
    uint64_t s_start = tmp.offset_within_region;
    uint64_t s_end = s_start + int128_get64(tmp.size);
    if (end <= s_start || start >= s_end) {
        return 0;
    }
    uint64_t from = start > s_start ? start : s_start;
    uint64_t to = end < s_end ? end : s_end;
    tmp.offset_within_address_space += from - s_start;
    tmp.offset_within_region = from;
    tmp.size = to - from;
    guest_phys_block_add_section(ctx->first, &tmp);
    return 0;
}

static void guest_phys_blocks_region_add(MemoryTopologyListener *listener,
                                         MemoryRegionSlice *section)
{
    auto *g = (PhysBlocksListener *)listener;
    MemoryRegion *mr = section->mr;
    if (!memory_region_is_ram(mr) || memory_region_is_ram_device(mr) ||
        memory_region_is_nonvolatile(mr)) {
        return;
    }
    // RAM with a discard manager may be only partly populated, so just the populated parts become
    // blocks.
    if (RamDiscardTracker *rdm = memory_region_get_ram_discard_manager(mr)) {
        std::pair<GuestRamBlockList *, const MemoryRegionSlice *> ctx{g->list, section};
        ram_discard_manager_replay_populated(rdm, section, add_populated_part, &ctx);
        return;
    }
    guest_phys_block_add_section(g->list, section);
}

void guest_phys_blocks_append(GuestRamBlockList *list)
{
    PhysBlocksListener g{};
    g.listener.region_add = guest_phys_blocks_region_add;
    g.listener.priority = 0;
    g.listener.name = "guest-phys-blocks";
    g.list = list;
    // The list is filled through region_add while the listener is registered. It has to be
    // unregistered before returning because g lives on this stack frame.
    memory_listener_register(&g.listener, &address_space_memory);
    memory_listener_unregister(&g.listener);
}

void memory_mapping_list_init(GuestMappingList *list)
{
    list->num = 0;
    list->last_mapping = nullptr;
    list->head = nullptr;
}

void memory_mapping_list_free(GuestMappingList *list)
{
    while (GuestMapping *m = list->head) {
        list->head = m->next;
        g_free(m);
    }
    list->num = 0;
    list->last_mapping = nullptr;
}

// Inserts in front of the first entry whose phys_addr is not below the new one, which keeps the
// list sorted. Nothing is merged here, even if ranges touch or overlap.
static void create_new_memory_mapping(GuestMappingList *list, hwaddr phys_addr,
                                      hwaddr virt_addr, ram_addr_t length)
{
    auto *memory_mapping = g_new0(GuestMapping, 1);
    memory_mapping->phys_addr = phys_addr;
    memory_mapping->virt_addr = virt_addr;
    memory_mapping->length = length;
    list->last_mapping = memory_mapping;
    list->num++;
    GuestMapping **link = &list->head;
    while (*link && (*link)->phys_addr < phys_addr) {
        link = &(*link)->next;
    }
    memory_mapping->next = *link;
    *link = memory_mapping;
}

static bool mapping_contiguous(const GuestMapping *map, hwaddr phys_addr, hwaddr virt_addr)
{
    return phys_addr == map->phys_addr + map->length && virt_addr == map->virt_addr + map->length;
}

// A range that ends exactly where the map starts also counts: 0x2000 with length 0x1000 matches a
// map at 0x3000. One that starts at the map's end does not; mapping_contiguous handles that case.
static bool mapping_have_same_region(const GuestMapping *map, hwaddr phys_addr, ram_addr_t length)
{
    return !(phys_addr + length < map->phys_addr || phys_addr >= map->phys_addr + map->length);
}

// Compares offsets from the map's start; unsigned wraparound keeps this right for ranges that
// begin below it. For a map of physical 0x1000 to virtual 0x5000, physical 0x2000 agrees only with
// virtual 0x6000.
static bool mapping_conflict(const GuestMapping *map, hwaddr phys_addr, hwaddr virt_addr)
{
    return virt_addr - map->virt_addr != phys_addr - map->phys_addr;
}

// Requires a range without conflict, so one virtual delta moves both starts. A map at physical
// 0x3000, virtual 0x7000, length 0x1000 merged with virtual 0x6000, length 0x3000 becomes physical
// 0x2000, virtual 0x6000, length 0x3000. virt_addr is updated last because the lines before it
// need the old start.
static void mapping_merge(GuestMapping *map, hwaddr virt_addr, ram_addr_t length)
{
    if (virt_addr < map->virt_addr) {
        map->length += map->virt_addr - virt_addr;
        map->phys_addr -= map->virt_addr - virt_addr;
        map->virt_addr = virt_addr;
    }
    if (virt_addr + length > map->virt_addr + map->length) {
        map->length = virt_addr + length - map->virt_addr;
    }
}

void memory_mapping_list_add_merge_sorted(GuestMappingList *list, hwaddr phys_addr,
                                          hwaddr virt_addr, ram_addr_t length)
{
    if (!list->head) {
        create_new_memory_mapping(list, phys_addr, virt_addr, length);
        return;
    }
    GuestMapping *last = list->last_mapping;
    // Tries the latest mapping first, so consecutive pages extend it without walking the list.
    if (last && mapping_contiguous(last, phys_addr, virt_addr)) {
        last->length += length;
        return;
    }
    for (GuestMapping *m = list->head; m; m = m->next) {
        if (mapping_contiguous(m, phys_addr, virt_addr)) {
            m->length += length;
            list->last_mapping = m;
            return;
        }
        // The list is sorted by physical address, so no later entry can touch this range either.
        if (phys_addr + length < m->phys_addr) {
            break;
        }
        if (mapping_have_same_region(m, phys_addr, length)) {
            // The same physical memory at a different virtual offset cannot share an entry, so the
            // search goes on and may end in a new mapping.
            if (mapping_conflict(m, phys_addr, virt_addr)) {
                continue;
            }
            mapping_merge(m, virt_addr, length);
            list->last_mapping = m;
            return;
        }
    }
    create_new_memory_mapping(list, phys_addr, virt_addr, length);
}

bool yavo_get_guest_memory_mapping(GuestMappingList *list, const GuestRamBlockList *guest_phys_blocks,
                                   Error **)
{
    // No vCPU uses paging until the CPU model provides its page-table
    // walk: every RAM block maps to itself.
    for (GuestRamBlock *block = guest_phys_blocks->head; block; block = block->next) {
        create_new_memory_mapping(list, block->target_start, block->target_start,
                                  block->target_end - block->target_start);
    }
    return true;
}

void yavo_get_guest_simple_memory_mapping(GuestMappingList *list,
                                          const GuestRamBlockList *guest_phys_blocks)
{
    // A virtual address of 0 marks these entries as having no virtual mapping.
    for (GuestRamBlock *block = guest_phys_blocks->head; block; block = block->next) {
        create_new_memory_mapping(list, block->target_start, 0,
                                  block->target_end - block->target_start);
    }
}

// Trims the list to physical addresses in [begin, begin + length). With begin 0x2000 and length
// 0x3000, a mapping at physical 0x1000, virtual 0x8000, length 0x5000 becomes physical 0x2000,
// virtual 0x9000, length 0x3000.
void memory_mapping_filter(GuestMappingList *list, int64_t begin, int64_t length)
{
    hwaddr b = (hwaddr)begin, e = (hwaddr)(begin + length);
    GuestMapping **link = &list->head;
    while (GuestMapping *m = *link) {
        if (m->phys_addr >= e || m->phys_addr + m->length <= b) {
            *link = m->next;
            // Cleared so that memory_mapping_list_add_merge_sorted does not follow a freed entry;
            // it accepts null here.
            if (list->last_mapping == m) {
                list->last_mapping = nullptr;
            }
            g_free(m);
            list->num--;
            continue;
        }
        if (m->phys_addr < b) {
            m->length -= b - m->phys_addr;
            // 0 means no virtual address and must stay 0 when the front is cut off.
            if (m->virt_addr) {
                m->virt_addr += b - m->phys_addr;
            }
            m->phys_addr = b;
        }
        if (m->phys_addr + m->length > e) {
            m->length = e - m->phys_addr;
        }
        // Advances only past kept entries; after a removal, link already points at the successor.
        link = &m->next;
    }
}
