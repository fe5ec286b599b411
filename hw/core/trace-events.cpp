// The "hw_core" trace group, registered at start-up.
#include "hw/core/trace-events.h"

#include "util/module.h"

TRACE_EVENT_DEFINE(resettable_reset, true)
TRACE_EVENT_DEFINE(resettable_reset_assert_begin, true)
TRACE_EVENT_DEFINE(resettable_reset_assert_end, true)
TRACE_EVENT_DEFINE(resettable_reset_release_begin, true)
TRACE_EVENT_DEFINE(resettable_reset_release_end, true)
TRACE_EVENT_DEFINE(resettable_change_parent, true)
TRACE_EVENT_DEFINE(resettable_phase_enter_begin, true)
TRACE_EVENT_DEFINE(resettable_phase_enter_exec, true)
TRACE_EVENT_DEFINE(resettable_phase_enter_end, true)
TRACE_EVENT_DEFINE(resettable_phase_hold_begin, true)
TRACE_EVENT_DEFINE(resettable_phase_hold_exec, true)
TRACE_EVENT_DEFINE(resettable_phase_hold_end, true)
TRACE_EVENT_DEFINE(resettable_phase_exit_begin, true)
TRACE_EVENT_DEFINE(resettable_phase_exit_exec, true)
TRACE_EVENT_DEFINE(resettable_phase_exit_end, true)
TRACE_EVENT_DEFINE(ydev_update_parent_bus, true)
TRACE_EVENT_DEFINE(clock_set_source, true)
TRACE_EVENT_DEFINE(clock_disconnect, true)
TRACE_EVENT_DEFINE(clock_set, true)
TRACE_EVENT_DEFINE(clock_propagate, true)
TRACE_EVENT_DEFINE(clock_update, true)
TRACE_EVENT_DEFINE(clock_set_mul_div, true)
TRACE_EVENT_DEFINE(loader_write_rom, true)
TRACE_EVENT_DEFINE(cpu_reset, true)
TRACE_EVENT_DEFINE(breakpoint_insert, true)
TRACE_EVENT_DEFINE(breakpoint_remove, true)

static TraceEvent *hw_core_trace_events[] = {
    &_TRACE_resettable_reset_EVENT,
    &_TRACE_resettable_reset_assert_begin_EVENT,
    &_TRACE_resettable_reset_assert_end_EVENT,
    &_TRACE_resettable_reset_release_begin_EVENT,
    &_TRACE_resettable_reset_release_end_EVENT,
    &_TRACE_resettable_change_parent_EVENT,
    &_TRACE_resettable_phase_enter_begin_EVENT,
    &_TRACE_resettable_phase_enter_exec_EVENT,
    &_TRACE_resettable_phase_enter_end_EVENT,
    &_TRACE_resettable_phase_hold_begin_EVENT,
    &_TRACE_resettable_phase_hold_exec_EVENT,
    &_TRACE_resettable_phase_hold_end_EVENT,
    &_TRACE_resettable_phase_exit_begin_EVENT,
    &_TRACE_resettable_phase_exit_exec_EVENT,
    &_TRACE_resettable_phase_exit_end_EVENT,
    &_TRACE_ydev_update_parent_bus_EVENT,
    &_TRACE_clock_set_source_EVENT,
    &_TRACE_clock_disconnect_EVENT,
    &_TRACE_clock_set_EVENT,
    &_TRACE_clock_propagate_EVENT,
    &_TRACE_clock_update_EVENT,
    &_TRACE_clock_set_mul_div_EVENT,
    &_TRACE_loader_write_rom_EVENT,
    &_TRACE_cpu_reset_EVENT,
    &_TRACE_breakpoint_insert_EVENT,
    &_TRACE_breakpoint_remove_EVENT,
    NULL,
};

void trace_hw_core_register_events(void)
{
    trace_event_register_group(hw_core_trace_events);
}

trace_init(trace_hw_core_register_events)
