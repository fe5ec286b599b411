// The High Precision Event Timer of the PC boards: a 64-bit main counter
// at 100 MHz, derived from the virtual clock, with 3 to 24 comparators that
// raise a line or write a message, once or periodically, in 64-bit or
// 32-bit mode, and the legacy replacement of the PIT and RTC interrupts.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/sysbus.h"
#include "system/memory.h"
#include "util/thread.h"
#include "util/timer.h"

#define TYPE_HPET "hpet"

#define HPET_BASE 0xFED00000u
#define HPET_LEN 0x400
#define HPET_CLK_PERIOD 10         // ns per tick
#define HPET_PERIOD_FS 10000000ull  // the same in femtoseconds

enum : int {
    HPET_MIN_TIMERS = 3,
    HPET_MAX_TIMERS = 24,
    HPET_NUM_IRQ_ROUTES = 32,
    HPET_MAX_INSTANCES = 8,
    HPET_LEGACY_PIT_INT = 0,
    HPET_LEGACY_RTC_INT = 1,
};

// Register offsets.
#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_STATUS 0x020
#define HPET_COUNTER 0x0F0
#define HPET_TN_REGS 0x100
#define HPET_TN_STRIDE 0x20
#define HPET_TN_CFG 0x000
#define HPET_TN_CMP 0x008
#define HPET_TN_ROUTE 0x010

// General configuration.
#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002
#define HPET_CFG_WRITE_MASK 0x3

// Timer configuration and capabilities.
#define HPET_TN_TYPE_LEVEL (1ull << 1)
#define HPET_TN_ENABLE (1ull << 2)
#define HPET_TN_PERIODIC (1ull << 3)
#define HPET_TN_PERIODIC_CAP (1ull << 4)
#define HPET_TN_SIZE_CAP (1ull << 5)
#define HPET_TN_SETVAL (1ull << 6)
#define HPET_TN_32BIT (1ull << 8)
#define HPET_TN_INT_ROUTE_MASK 0x3E00ull
#define HPET_TN_INT_ROUTE_SHIFT 9
#define HPET_TN_FSB_ENABLE (1ull << 14)
#define HPET_TN_FSB_CAP (1ull << 15)
#define HPET_TN_CFG_WRITE_MASK 0x7F4Eull
#define HPET_TN_INT_ROUTE_CAP_SHIFT 32

// Flags (property "msi").
#define HPET_MSI_SUPPORT 0

typedef struct Hpet Hpet;

typedef struct HpetTimer {
    uint8_t tn;
    YAVOTimer yavo_timer;
    Hpet *owner;
    uint64_t config;
    uint64_t cmp;
    uint64_t fsb;           // message value in bits 31..0, address in bits 63..32
    uint64_t cmp_extended;  // comparator extended to the counter's 64 bits
    uint64_t period;
    uint8_t wrap_flag;      // one-shot 32-bit timer armed for the wrap
    uint64_t last_armed;    // ns
    // A periodic timer whose expiries nobody can see (edge-triggered, its
    // interrupt off, no status bit): not armed; `cmp` catches up when read
    // or before the timer changes.
    bool parked;
} HpetTimer;

// Something to do under the big lock once the device lock is released:
// an interrupt line level or pulse, an FSB message, the PIT's enable input.
typedef struct HpetEffect HpetEffect;

struct Hpet {
    SysBusDevice parent_obj;
    MemoryRegion window;
    uint64_t hpet_offset;   // ns added to the virtual clock to get counter time
    unsigned counter_seq;   // odd while a configuration write is in progress
    YavoMutex lock;
    yavo_irq lines[HPET_NUM_IRQ_ROUTES];
    uint32_t flags;
    uint8_t rtc_irq_level;
    yavo_irq pit_enable_out;
    uint8_t num_timers;
    uint8_t num_timers_save;
    uint32_t route_mask;
    HpetTimer timer[HPET_MAX_TIMERS];
    uint64_t capabilities;
    uint64_t config;
    uint64_t isr;
    uint64_t hpet_counter;  // the counter while halted
    uint8_t instance;
    // Effects queued under `lock`, carried out in order under the big lock.
    HpetEffect *effects;
    unsigned n_effects;
    unsigned effects_cap;
};

static inline Hpet *HPET(void *obj) { return (Hpet *)obj; }

// What firmware learns about the HPET blocks (published through fw_cfg).
struct HpetFwEntry {
    uint32_t event_timer_block_id;
    uint64_t address;
    uint16_t min_tick;
    uint8_t page_prot;
} __attribute__((packed));

struct HpetFwConfig {
    uint8_t count;  // 0xFF until the first HPET is realized
    HpetFwEntry hpet[HPET_MAX_INSTANCES];
} __attribute__((packed));

extern HpetFwConfig hpet_fw_cfg;

extern const SavedStateDescription vmstate_hpet;
