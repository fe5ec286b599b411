// The I/O APIC trace group, registered at start-up.
#include "hw/intc/ioapic-trace.h"

#include "util/module.h"

// Defines the events that the wrappers in ioapic-trace.h emit and hands them to the trace core as
// one group. Each event needs its declaration in that header, its definition here and its address
// in the array.
TRACE_EVENT_DEFINE(ioapic_mem_read, true)
TRACE_EVENT_DEFINE(ioapic_mem_write, true)
TRACE_EVENT_DEFINE(ioapic_set_irq, true)
TRACE_EVENT_DEFINE(ioapic_set_remote_irr, true)
TRACE_EVENT_DEFINE(ioapic_eoi_broadcast, true)
TRACE_EVENT_DEFINE(ioapic_clear_remote_irr, true)
TRACE_EVENT_DEFINE(ioapic_eoi_delayed_reassert, true)
TRACE_EVENT_DEFINE(kvm_report_irq_delivered, true)
TRACE_EVENT_DEFINE(kvm_reset_irq_delivered, true)
TRACE_EVENT_DEFINE(kvm_get_irq_delivered, true)

static TraceEvent *ioapic_trace_events[] = {
    &_TRACE_ioapic_mem_read_EVENT,
    &_TRACE_ioapic_mem_write_EVENT,
    &_TRACE_ioapic_set_irq_EVENT,
    &_TRACE_ioapic_set_remote_irr_EVENT,
    &_TRACE_ioapic_eoi_broadcast_EVENT,
    &_TRACE_ioapic_clear_remote_irr_EVENT,
    &_TRACE_ioapic_eoi_delayed_reassert_EVENT,
    &_TRACE_kvm_report_irq_delivered_EVENT,
    &_TRACE_kvm_reset_irq_delivered_EVENT,
    &_TRACE_kvm_get_irq_delivered_EVENT,
    NULL,
};

static void trace_ioapic_register_events(void)
{
    // The call passes no length: the NULL entry marks the end of the array, so a new event has to
    // go before it.
    trace_event_register_group(ioapic_trace_events);
}

trace_init(trace_ioapic_register_events)
