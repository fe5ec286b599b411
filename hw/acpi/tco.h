// The ICH9 TCO watchdog: 32 bytes of registers at PMBASE + 0x60, a
// countdown in ticks of 0.6 s that raises an SMI at its first expiry and,
// at the second one in a row, performs the machine's watchdog action
// unless the LPC bridge's no-reboot strap or GCS bit is set.
#pragma once

#include <stdint.h>

#include "system/memory.h"
#include "util/timer.h"

typedef struct Ich9Lpc Ich9Lpc;
typedef struct SavedStateDescription SavedStateDescription;

enum {
    ICH9_TCO_LEN = 32,
    TCO_TICK_NSEC = 600000000,
    TCO_TMR_HLT = 1 << 11,
    TCO_LOCK = 1 << 12,
    TCO_TIMEOUT = 1 << 3,
    TCO_SECOND_TO_STS = 1 << 1,
    TCO_BOOT_STS = 1 << 2,
};

typedef struct TcoRegs {
    struct {
        uint16_t rld;
        uint8_t din;
        uint8_t dout;
        uint16_t sts1;
        uint16_t sts2;
        uint16_t cnt1;
        uint16_t cnt2;
        uint8_t msg1;
        uint8_t msg2;
        uint8_t wdcnt;
        uint16_t tmr;
    } tco;
    uint8_t sw_irq_gen;
    YAVOTimer tco_timer;
    int64_t expire_time;
    uint8_t timeouts_no;
    MemoryRegion io;
    Ich9Lpc *lpc;     // the no-reboot straps; SMIs go to the first CPU
    uint32_t *smi_en; // the PM block's SMI_EN (bit 13: TCO_EN)
} TcoRegs;

void acpi_pm_tco_init(TcoRegs *tr, Ich9Lpc *lpc, uint32_t *smi_en, MemoryRegion *parent);

extern const SavedStateDescription vmstate_tco_io_sts;
