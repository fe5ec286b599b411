// The i8259 interrupt controller pair of the PC: a master at port 0x20 and
// a slave at 0xA0 cascaded into master input 2, with the edge/level
// control registers (ELCR) at 0x4D0 and 0x4D1.
#pragma once

#include <stdint.h>

#include "hw/isa/isa.h"
#include "system/memory.h"

#define TYPE_PIC_COMMON "pic-common"
#define TYPE_I8259 "isa-i8259"

typedef struct I8259Pic {
    IsaDevice parent_obj;
    uint8_t last_irr;  // input levels as last seen, for edge detection
    uint8_t irr;
    uint8_t imr;
    uint8_t isr;
    uint8_t priority_add;  // the input with the highest priority
    uint8_t irq_base;
    uint8_t read_reg_select;
    uint8_t poll;
    uint8_t special_mask;
    uint8_t init_state;  // 0 operational, 1..3 expecting ICW2..ICW4
    uint8_t auto_eoi;
    uint8_t rotate_on_auto_eoi;
    uint8_t special_fully_nested_mode;
    uint8_t init4;
    uint8_t single_mode;
    uint8_t elcr;  // bit set: level-triggered input
    uint8_t elcr_mask;
    uint8_t ltim;  // ICW1 level-triggered mode for every input
    yavo_irq int_out[1];
    uint32_t master;  // bit 0: this is the master
    uint32_t iobase;
    uint32_t elcr_addr;  // 0xFFFFFFFF: no ELCR port
    MemoryRegion base_io;
    MemoryRegion elcr_io;
} I8259Pic;

typedef struct I8259PicClass {
    IsaDeviceClass parent_class;
    void (*pre_save)(I8259Pic *s);
    void (*post_load)(I8259Pic *s);
    DeviceRealize parent_realize;
} I8259PicClass;

YOM_DECLARE_CHECKERS(I8259Pic, I8259PicClass, PIC_COMMON, TYPE_PIC_COMMON)

// The master and slave made by i8259_init, or null.
extern DeviceState *isa_pic;
extern I8259Pic *slave_pic;

// Creates the pair on the bus, the master's output on `parent_irq`; returns
// the 16 input lines (0-7 master, 8-15 slave). Failure ends the process.
yavo_irq *i8259_init(IsaBus *bus, yavo_irq parent_irq);
IsaDevice *i8259_init_chip(const char *name, IsaBus *bus, bool master);

// The interrupt acknowledge cycle on the master: the vector of the highest
// pending request, cascading to the slave; spurious IRQ 7 when none.
int pic_read_irq(DeviceState *d);
// Whether the controller has an interrupt to deliver.
bool pic_get_output(DeviceState *d);

// Shared by the variants (i8259-common.cpp).
void pic_reset_common(I8259Pic *s);
void pic_stat_update_irq(int irq, int level);
