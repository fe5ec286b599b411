// The i8042 keyboard controller: data port 0x60, status/command port 0x64,
// one output buffer fed by the PS/2 keyboard, the PS/2 mouse and the
// controller itself, IRQ 1 and 12, the A20 gate and the reset line. "i8042"
// is the ISA device of the PC boards; "i8042-mmio" has one MMIO window.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/input/ps2.h"
#include "hw/isa/isa.h"
#include "system/memory.h"
#include "util/timer.h"

#define TYPE_I8042 "i8042"
#define TYPE_I8042_MMIO "i8042-mmio"

typedef struct I8042Controller {
    uint8_t write_cmd;
    uint8_t status;
    uint8_t mode;
    uint8_t outport;
    uint32_t migration_flags;
    uint32_t obsrc;
    bool outport_present;
    bool extended_state;
    bool extended_state_loaded;
    uint8_t pending;
    uint8_t obdata;
    uint8_t cbdata;
    uint8_t pending_tmp;
    Ps2Keyboard ps2kbd;
    Ps2Mouse ps2mouse;
    YAVOTimer throttle_timer;
    bool throttle_timer_made;
    yavo_irq irqs[2];
    yavo_irq a20_out;
} I8042Controller;

typedef struct IsaKbdState {
    IsaDevice parent_obj;
    I8042Controller kbd;
    bool kbd_throttle;
    MemoryRegion io[2];
    uint8_t kbd_irq;
    uint8_t mouse_irq;
} IsaKbdState;

typedef struct MmioKbdState {
    SysBusDevice parent_obj;
    I8042Controller kbd;
    MemoryRegion region;
    uint64_t mask;
    uint32_t size;
} MmioKbdState;

#define I8042(obj) OBJECT_CHECK(IsaKbdState, (obj), TYPE_I8042)
#define I8042_MMIO(obj) OBJECT_CHECK(MmioKbdState, (obj), TYPE_I8042_MMIO)

// Nudges the PS/2 mouse so that the guest polls (the VMware mouse).
void i8042_isa_mouse_fake_event(IsaKbdState *isa);
