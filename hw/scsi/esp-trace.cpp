// Definitions of the ESP trace points.

#include "hw/scsi/esp-trace.h"
#include "util/module.h"

// A new event needs a definition here, a declaration in the header and an entry in
// esp_trace_events; without the entry it is never registered. The adapter's two DMA events share
// the ESP's group.
TRACE_EVENT_DEFINE(esp_mem_readb, true)
TRACE_EVENT_DEFINE(esp_mem_writeb, true)
TRACE_EVENT_DEFINE(esp_raise_irq, true)
TRACE_EVENT_DEFINE(esp_lower_irq, true)
TRACE_EVENT_DEFINE(esp_set_phase, true)
TRACE_EVENT_DEFINE(esp_handle_ti, true)
TRACE_EVENT_DEFINE(esp_transfer_data, true)
TRACE_EVENT_DEFINE(esp_command_complete, true)
TRACE_EVENT_DEFINE(esp_do_command_phase, true)
TRACE_EVENT_DEFINE(esp_pci_dma_read, true)
TRACE_EVENT_DEFINE(esp_pci_dma_write, true)

static TraceEvent *esp_trace_events[] = {
    &_TRACE_esp_mem_readb_EVENT,
    &_TRACE_esp_mem_writeb_EVENT,
    &_TRACE_esp_raise_irq_EVENT,
    &_TRACE_esp_lower_irq_EVENT,
    &_TRACE_esp_set_phase_EVENT,
    &_TRACE_esp_handle_ti_EVENT,
    &_TRACE_esp_transfer_data_EVENT,
    &_TRACE_esp_command_complete_EVENT,
    &_TRACE_esp_do_command_phase_EVENT,
    &_TRACE_esp_pci_dma_read_EVENT,
    &_TRACE_esp_pci_dma_write_EVENT,
    nullptr,
};

// Passes no count, so the array's closing nullptr has to stay last.
static void esp_trace_register_events(void)
{
    trace_event_register_group(esp_trace_events);
}

// Hooks the registration into start-up, so nothing calls it by name.
trace_init(esp_trace_register_events)
