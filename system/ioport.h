// Port I/O: tables of port ranges turned into I/O regions, and the
// cpu_in/cpu_out family that accelerators use to reach the "I/O" space.
#pragma once

#include <stdint.h>

#include "system/memory.h"

#define TYPE_PORTIO_LIST_REGION "memory-region-portio-list"

// One row of a device's port table; a row with size 0 ends the table.
struct PortIoRange {
    uint32_t offset;  // first port, relative to the list's base
    uint32_t len;     // number of consecutive ports
    uint32_t size;    // access size the row serves: 1, 2 or 4
    uint32_t (*read)(void *opaque, uint32_t port);
    void (*write)(void *opaque, uint32_t port, uint32_t data);
};
#define PORTIO_END_OF_LIST() {0, 0, 0, nullptr, nullptr}

struct PortIoRangeList {
    const PortIoRange *ports;
    Object *owner;
    MemoryRegion *address_space;
    uint32_t addr;
    unsigned nr;
    MemoryRegion **regions;
    void *opaque;
    const char *name;
    bool flush_coalesced_mmio;
};

struct PortIoRangeRegion {
    Object parent_obj;
    MemoryRegion mr;
    void *portio_opaque;
    PortIoRange *ports;  // copy of a run of rows, offsets relative to the region
};

void portio_list_init(PortIoRangeList *piolist, Object *owner, const PortIoRange *callbacks,
                      void *opaque, const char *name);
void portio_list_set_flush_coalesced(PortIoRangeList *piolist);
void portio_list_add(PortIoRangeList *piolist, MemoryRegion *address_space, uint32_t addr);
void portio_list_del(PortIoRangeList *piolist);
void portio_list_destroy(PortIoRangeList *piolist);
void portio_list_set_enabled(PortIoRangeList *piolist, bool enabled);
void portio_list_set_address(PortIoRangeList *piolist, uint32_t addr);

void cpu_outb(uint32_t addr, uint8_t val);
void cpu_outw(uint32_t addr, uint16_t val);
void cpu_outl(uint32_t addr, uint32_t val);
uint8_t cpu_inb(uint32_t addr);
uint16_t cpu_inw(uint32_t addr);
uint32_t cpu_inl(uint32_t addr);
