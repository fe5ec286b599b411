// The PC's two cascaded ISA DMA controllers (i8237-compatible, type
// "i8257"): controller 1 with the 8-bit channels 0-3 at ports 0x00-0x0F
// and page registers 0x81-0x87, controller 2 with the 16-bit channels 4-7
// at ports 0xC0-0xDF (2-byte stride) and page registers 0x89-0x8F.
//
// Transfers are not timed: a device registers a handler per channel and
// holds the channel's request; the controller calls the handler from an
// idle bottom half until the request is released or the guest masks the
// channel. The handler moves data with the "isa-dma" read and write
// operations, which apply the channel's page, address, direction and
// transfer type and only ever reach guest memory through the system
// address space. A handler is called with the channel's position as it
// stands: a guest that rewrites the count's low byte mid-transfer can leave
// it beyond the length, where a handler moves nothing.
#pragma once

#include <stdint.h>

#include "hw/isa/isa.h"
#include "system/ioport.h"
#include "system/memory.h"

#define TYPE_I8257 "i8257"

typedef struct YAVOBH YAVOBH;
typedef struct Object Object;

enum {
    I8257_ADDR = 0,
    I8257_COUNT = 1,
};

typedef struct I8257Channel {
    int32_t now[2];    // [ADDR] current byte address, [COUNT] bytes moved so far
    uint16_t base[2];  // programmed base address and base count (transfer units)
    uint8_t mode;      // 0-1 channel, 2-3 type (0 verify, 1 to memory, 2 from
                       // memory), 4 auto-initialise, 5 decrement, 6-7 mode
    uint8_t page;      // address bits 16-23
    uint8_t pageh;     // address bits 24-30
    uint8_t dack;
    uint8_t eop;
    IsaDmaTransferHandler transfer_handler;
    void *opaque;
} I8257Channel;

typedef struct I8257State {
    IsaDevice parent_obj;
    int32_t base;        // first port of the channel registers
    int32_t page_base;   // page registers at +1..+3 and +7
    int32_t pageh_base;  // high page registers at +1..+3 and +7..+9; < 0: none
    int32_t dshift;      // 0: bytes, 1-byte stride; 1: words, 2-byte stride
    uint8_t status;      // 0-3 terminal count reached, 4-7 request held
    uint8_t command;
    uint8_t mask;        // bit n masks channel n
    uint8_t flip_flop;   // 0: low byte next, 1: high byte next
    I8257Channel regs[4];
    MemoryRegion channel_io;
    MemoryRegion cont_io;
    PortIoRangeList portio_page;
    PortIoRangeList portio_pageh;
    YAVOBH *dma_bh;
    bool dma_bh_scheduled;
    int32_t running;
    int32_t loaded_dshift;  // the configured width while a state loads
} I8257State;

#define I8257(obj) OBJECT_CHECK(I8257State, (obj), TYPE_I8257)

// Creates both controllers as children "dma[*]" of `parent`, realizes them
// on `bus` (failure ends the process) and registers them with the bus for
// channels 0-3 and 4-7. High page registers exist only with
// `high_page_enable`.
void i8257_dma_init(Object *parent, IsaBus *bus, bool high_page_enable);
