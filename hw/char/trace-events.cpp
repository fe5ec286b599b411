/*
 * Defines the serial port's trace events and lists them in a NULL-terminated group that a start-up
 * hook registers with the trace core.
 */
#include "hw/char/trace-events.h"

#include "util/module.h"

TRACE_EVENT_DEFINE(serial_read, true)
TRACE_EVENT_DEFINE(serial_write, true)
TRACE_EVENT_DEFINE(serial_update_parameters, true)

static TraceEvent *hw_char_trace_events[] = {
    &_TRACE_serial_read_EVENT,
    &_TRACE_serial_write_EVENT,
    &_TRACE_serial_update_parameters_EVENT,
    NULL,
};

static void trace_hw_char_register_events(void)
{
    trace_event_register_group(hw_char_trace_events);
}

trace_init(trace_hw_char_register_events)
