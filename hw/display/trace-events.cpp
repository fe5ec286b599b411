/*
 * Defines thirteen trace events, gathers pointers to them in one table, and hands that table to
 * the trace control code when the program starts. The matching declarations and the emitting
 * wrappers live in the header, so device code reaches these objects only through it. An event must
 * appear both as a definition and in the table to be registered with its group.
 */
#include "hw/display/trace-events.h"

#include "util/module.h"

TRACE_EVENT_DEFINE(vmware_value_read, true)
TRACE_EVENT_DEFINE(vmware_value_write, true)
TRACE_EVENT_DEFINE(vmware_palette_read, true)
TRACE_EVENT_DEFINE(vmware_palette_write, true)
TRACE_EVENT_DEFINE(vmware_scratch_read, true)
TRACE_EVENT_DEFINE(vmware_scratch_write, true)
TRACE_EVENT_DEFINE(vmware_setmode, true)
TRACE_EVENT_DEFINE(vmware_verify_rect_less_than_zero, true)
TRACE_EVENT_DEFINE(vmware_verify_rect_greater_than_bound, true)
TRACE_EVENT_DEFINE(vmware_verify_rect_surface_bound_exceeded, true)
TRACE_EVENT_DEFINE(vmware_update_rect_delayed_flush, true)
TRACE_EVENT_DEFINE(ati_mm_read, true)
TRACE_EVENT_DEFINE(ati_mm_write, true)

static TraceEvent *hw_display_trace_events[] = {
    &_TRACE_vmware_value_read_EVENT,
    &_TRACE_vmware_value_write_EVENT,
    &_TRACE_vmware_palette_read_EVENT,
    &_TRACE_vmware_palette_write_EVENT,
    &_TRACE_vmware_scratch_read_EVENT,
    &_TRACE_vmware_scratch_write_EVENT,
    &_TRACE_vmware_setmode_EVENT,
    &_TRACE_vmware_verify_rect_less_than_zero_EVENT,
    &_TRACE_vmware_verify_rect_greater_than_bound_EVENT,
    &_TRACE_vmware_verify_rect_surface_bound_exceeded_EVENT,
    &_TRACE_vmware_update_rect_delayed_flush_EVENT,
    &_TRACE_ati_mm_read_EVENT,
    &_TRACE_ati_mm_write_EVENT,
    NULL,
};

static void trace_hw_display_register_events(void)
{
    // The table carries no count; its closing NULL marks the end, so new entries go before it.
    trace_event_register_group(hw_display_trace_events);
}

trace_init(trace_hw_display_register_events)
