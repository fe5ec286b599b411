// The APM control and status ports 0xB2/0xB3 of PC chipsets.
#pragma once

#include <stdint.h>

#include "hw/pci/pci.h"

typedef void (*apm_ctrl_changed_t)(uint32_t val, void *arg);

typedef struct ApmState {
    uint8_t apmc;
    uint8_t apms;
    apm_ctrl_changed_t callback;
    void *arg;
    MemoryRegion io;
} ApmState;

enum { APM_CNT_IOPORT = 0xb2, APM_STS_IOPORT = 0xb3 };

void apm_init(PCIDevice *dev, ApmState *apm, apm_ctrl_changed_t callback, void *arg);
extern const SavedStateDescription vmstate_apm;
