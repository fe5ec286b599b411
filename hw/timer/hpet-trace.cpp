// The HPET trace group, registered at start-up.
#include "hw/timer/hpet-trace.h"

#include "util/module.h"

// Defines the HPET trace events and lists their descriptors in one array, which a start-up hook
// registers as a group. An event added here also needs its declaration and emitting helper in the
// header.
TRACE_EVENT_DEFINE(hpet_ram_read, true)
TRACE_EVENT_DEFINE(hpet_ram_read_reading_counter, true)
TRACE_EVENT_DEFINE(hpet_ram_read_invalid, true)
TRACE_EVENT_DEFINE(hpet_timer_id_out_of_range, true)
TRACE_EVENT_DEFINE(hpet_ram_write, true)
TRACE_EVENT_DEFINE(hpet_ram_write_timer_id, true)
TRACE_EVENT_DEFINE(hpet_ram_write_tn_cfg, true)
TRACE_EVENT_DEFINE(hpet_ram_write_tn_cmp, true)
TRACE_EVENT_DEFINE(hpet_ram_write_invalid_tn_cmp, true)
TRACE_EVENT_DEFINE(hpet_ram_write_invalid, true)
TRACE_EVENT_DEFINE(hpet_ram_write_counter_write_while_enabled, true)

static TraceEvent *hpet_trace_events[] = {
    &_TRACE_hpet_ram_read_EVENT,
    &_TRACE_hpet_ram_read_reading_counter_EVENT,
    &_TRACE_hpet_ram_read_invalid_EVENT,
    &_TRACE_hpet_timer_id_out_of_range_EVENT,
    &_TRACE_hpet_ram_write_EVENT,
    &_TRACE_hpet_ram_write_timer_id_EVENT,
    &_TRACE_hpet_ram_write_tn_cfg_EVENT,
    &_TRACE_hpet_ram_write_tn_cmp_EVENT,
    &_TRACE_hpet_ram_write_invalid_tn_cmp_EVENT,
    &_TRACE_hpet_ram_write_invalid_EVENT,
    &_TRACE_hpet_ram_write_counter_write_while_enabled_EVENT,
    NULL,
};

static void trace_hpet_register_events(void)
{
    // No count is passed, so the NULL entry has to stay last in the array; a new event goes before
    // it.
    trace_event_register_group(hpet_trace_events);
}

trace_init(trace_hpet_register_events)
