// The i8254 programmable interval timer of the PC: three 16-bit
// down-counters clocked at 1,193,182 Hz. Counts and output levels are
// computed on demand from the virtual clock; a timer is armed only for
// channel 0's next output edge, which drives ISA IRQ 0.
#pragma once

#include <stdint.h>

#include "hw/isa/isa.h"
#include "system/memory.h"
#include "util/timer.h"

#define TYPE_PIT_COMMON "pit-common"
#define TYPE_I8254 "isa-pit"

#define PIT_FREQ 1193182

typedef struct PITChannelState {
    int32_t count;  // reload value 1..0x10000 (a written 0 is 0x10000)
    uint16_t latched_count;
    uint8_t count_latched;  // 0, or the access mode the latch is read with
    uint8_t status_latched;
    uint8_t status;
    uint8_t read_state;  // 1 low, 2 high, 3 word first byte, 4 word second
    uint8_t write_state;
    uint8_t write_latch;
    uint8_t rw_mode;
    uint8_t mode;
    uint8_t bcd;  // stored and reported; counting stays binary
    uint8_t gate;
    int64_t count_load_time;       // ns of the virtual clock
    int64_t next_transition_time;  // channel 0: next output edge, -1 if none
    YAVOTimer *transition_timer;   // channel 0 only
    yavo_irq irq_out;              // channel 0 only
    uint32_t irq_disabled;         // channel 0: switched off by the control input
} PITChannelState;

typedef struct PITCommonState {
    IsaDevice parent_obj;
    MemoryRegion ioports;
    uint32_t iobase;
    PITChannelState channels[3];
} PITCommonState;

typedef struct PITChannelInfo {
    int gate;
    int mode;
    int initial_count;
    int out;
} PITChannelInfo;

typedef struct PITCommonClass {
    IsaDeviceClass parent_class;
    void (*gate_hook)(PITCommonState *s, PITChannelState *sc, int val);
    void (*info_hook)(PITCommonState *s, PITChannelState *sc, PITChannelInfo *info);
    void (*before_save_hook)(PITCommonState *s);
    void (*after_load_hook)(PITCommonState *s);
} PITCommonClass;

YOM_DECLARE_CHECKERS(PITCommonState, PITCommonClass, PIT_COMMON, TYPE_PIT_COMMON)

// The gate input of a channel (the speaker port drives channel 2's).
void pit_set_gate(IsaDevice *dev, int channel, int val);
void pit_get_channel_info(IsaDevice *dev, int channel, PITChannelInfo *info);

// Shared by the variants (i8254-common.cpp).
int64_t pit_elapsed_clocks(const PITChannelState *s, int64_t current_time);
int pit_get_out(PITChannelState *s, int64_t current_time);
int64_t pit_get_next_transition_time(PITChannelState *s, int64_t current_time);
void pit_get_channel_info_common(PITCommonState *s, PITChannelState *sc, PITChannelInfo *info);
void pit_reset_common(PITCommonState *s);
