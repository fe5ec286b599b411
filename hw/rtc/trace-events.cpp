/*
 * Defines the two RTC port-access trace events and hands them to the trace core at start-up as one
 * NULL-terminated group.
 */
#include "hw/rtc/trace-events.h"

#include "util/module.h"

TRACE_EVENT_DEFINE(mc146818_rtc_ioport_read, true)
TRACE_EVENT_DEFINE(mc146818_rtc_ioport_write, true)

static TraceEvent *hw_rtc_trace_events[] = {
    &_TRACE_mc146818_rtc_ioport_read_EVENT,
    &_TRACE_mc146818_rtc_ioport_write_EVENT,
    NULL,
};

static void trace_hw_rtc_register_events(void)
{
    trace_event_register_group(hw_rtc_trace_events);
}

trace_init(trace_hw_rtc_register_events)
