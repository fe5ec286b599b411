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
    // Optional: up to COUNT accesses of `size` bytes in a row, moved
    // between the port and BUF (guest byte order) exactly as that many
    // single reads or writes would. Answers how many it did; 0 makes the
    // caller fall back to single accesses (which then report any state the
    // device is in). Called with the same locks as `read` and `write`.
    uint32_t (*read_block)(void *opaque, uint32_t port, uint8_t *buf, uint32_t count);
    uint32_t (*write_block)(void *opaque, uint32_t port, const uint8_t *buf, uint32_t count);
};
#define PORTIO_END_OF_LIST() {0, 0, 0, nullptr, nullptr, nullptr, nullptr}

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

// A string of COUNT accesses of SIZE bytes to PORT of AS in one step, when
// the row serving the port has a block routine: answers how many were
// moved (at most COUNT), 0 when the port has none or cannot take a block
// now (the caller then makes single accesses).
uint32_t portio_read_block(GuestAddressSpace *as, uint32_t port, unsigned size, uint8_t *buf,
                           uint32_t count, MemAccessAttrs attrs);
uint32_t portio_write_block(GuestAddressSpace *as, uint32_t port, unsigned size,
                            const uint8_t *buf, uint32_t count, MemAccessAttrs attrs);

void cpu_outb(uint32_t addr, uint8_t val);
void cpu_outw(uint32_t addr, uint16_t val);
void cpu_outl(uint32_t addr, uint32_t val);
uint8_t cpu_inb(uint32_t addr);
uint16_t cpu_inw(uint32_t addr);
uint32_t cpu_inl(uint32_t addr);
