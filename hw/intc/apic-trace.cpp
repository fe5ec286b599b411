// The local APIC trace group, registered at start-up.
#include "hw/intc/apic-trace.h"

#include "util/module.h"

// Defines the trace events, lists their objects in a NULL-ended array and registers that array as
// one group through trace_init, giving the inline functions of the header something to refer to.
TRACE_EVENT_DEFINE(apic_local_deliver, true)
TRACE_EVENT_DEFINE(apic_deliver_irq, true)
TRACE_EVENT_DEFINE(apic_register_write, true)
TRACE_EVENT_DEFINE(apic_register_read, true)

static TraceEvent *apic_trace_events[] = {
    &_TRACE_apic_local_deliver_EVENT,
    &_TRACE_apic_deliver_irq_EVENT,
    &_TRACE_apic_register_write_EVENT,
    &_TRACE_apic_register_read_EVENT,
    NULL,
};

static void trace_apic_register_events(void)
{
    trace_event_register_group(apic_trace_events);
}

trace_init(trace_apic_register_events)
