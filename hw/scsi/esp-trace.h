// Trace points of the ESP controller and its PCI adapters.
#pragma once

#include <stdint.h>

#include "trace/control.h"

// Turns controller events into formatted trace messages. Each helper hands its arguments to
// TRACE_EMIT under the event that the list below declares for it, so the callers carry no format
// strings. The helpers return nothing and change no controller state.
TRACE_EVENT_DECLARE(esp_mem_readb)
TRACE_EVENT_DECLARE(esp_mem_writeb)
TRACE_EVENT_DECLARE(esp_raise_irq)
TRACE_EVENT_DECLARE(esp_lower_irq)
TRACE_EVENT_DECLARE(esp_set_phase)
TRACE_EVENT_DECLARE(esp_handle_ti)
TRACE_EVENT_DECLARE(esp_transfer_data)
TRACE_EVENT_DECLARE(esp_command_complete)
TRACE_EVENT_DECLARE(esp_do_command_phase)
TRACE_EVENT_DECLARE(esp_pci_dma_read)
TRACE_EVENT_DECLARE(esp_pci_dma_write)

static inline void trace_esp_mem_readb(uint32_t saddr, uint8_t val)
{
    TRACE_EMIT(esp_mem_readb, "reg[%u]: 0x%2.2x", saddr, val);
}

// The old value has to be read before the new one is stored, or the arrow shows the same number
// twice. Writing 0x90 to register 3 when it last held 0x00 gives "reg[3]: 0x00 -> 0x90".
static inline void trace_esp_mem_writeb(uint32_t saddr, uint8_t oldval, uint8_t val)
{
    TRACE_EMIT(esp_mem_writeb, "reg[%u]: 0x%2.2x -> 0x%2.2x", saddr, oldval, val);
}

static inline void trace_esp_raise_irq(void) { TRACE_EMIT(esp_raise_irq, "Raise IRQ"); }

static inline void trace_esp_lower_irq(void) { TRACE_EMIT(esp_lower_irq, "Lower IRQ"); }

static inline void trace_esp_set_phase(const char *phase) { TRACE_EMIT(esp_set_phase, "setting bus phase to %s", phase); }

// ti_size is printed as signed because its sign carries the direction: the controller keeps it
// negative while data still has to come from the guest.
static inline void trace_esp_handle_ti(uint32_t tc, int32_t ti_size)
{
    TRACE_EMIT(esp_handle_ti, "Transfer Information (count %u, ti_size %d)", tc, ti_size);
}

static inline void trace_esp_transfer_data(uint32_t tc, int32_t ti_size, uint32_t len, uint8_t cmd)
{
    TRACE_EMIT(esp_transfer_data, "count %u ti_size %d chunk %u command 0x%2.2x", tc, ti_size, len, cmd);
}

static inline void trace_esp_command_complete(int status, uint8_t cmd)
{
    TRACE_EMIT(esp_command_complete, "status %d command 0x%2.2x", status, cmd);
}

static inline void trace_esp_do_command_phase(uint8_t opcode, uint32_t lun)
{
    TRACE_EMIT(esp_do_command_phase, "CDB opcode 0x%2.2x lun %u", opcode, lun);
}

static inline void trace_esp_pci_dma_read(uint32_t saddr, uint32_t val)
{
    TRACE_EMIT(esp_pci_dma_read, "reg[%u]: 0x%8.8x", saddr, val);
}

static inline void trace_esp_pci_dma_write(uint32_t saddr, uint32_t oldval, uint32_t val)
{
    TRACE_EMIT(esp_pci_dma_write, "reg[%u]: 0x%8.8x -> 0x%8.8x", saddr, oldval, val);
}
