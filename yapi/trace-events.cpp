/*
 * Trace points of the visitor core calls.
 */
#include "util/module.h"
#include "yapi/trace-events.h"

TRACE_EVENT_DEFINE(visit_free, true)
TRACE_EVENT_DEFINE(visit_complete, true)
TRACE_EVENT_DEFINE(visit_start_struct, true)
TRACE_EVENT_DEFINE(visit_check_struct, true)
TRACE_EVENT_DEFINE(visit_end_struct, true)
TRACE_EVENT_DEFINE(visit_start_list, true)
TRACE_EVENT_DEFINE(visit_next_list, true)
TRACE_EVENT_DEFINE(visit_check_list, true)
TRACE_EVENT_DEFINE(visit_end_list, true)
TRACE_EVENT_DEFINE(visit_start_alternate, true)
TRACE_EVENT_DEFINE(visit_end_alternate, true)
TRACE_EVENT_DEFINE(visit_optional, true)
TRACE_EVENT_DEFINE(visit_policy_reject, true)
TRACE_EVENT_DEFINE(visit_policy_skip, true)
TRACE_EVENT_DEFINE(visit_type_int, true)
TRACE_EVENT_DEFINE(visit_type_uint8, true)
TRACE_EVENT_DEFINE(visit_type_uint16, true)
TRACE_EVENT_DEFINE(visit_type_uint32, true)
TRACE_EVENT_DEFINE(visit_type_uint64, true)
TRACE_EVENT_DEFINE(visit_type_int8, true)
TRACE_EVENT_DEFINE(visit_type_int16, true)
TRACE_EVENT_DEFINE(visit_type_int32, true)
TRACE_EVENT_DEFINE(visit_type_int64, true)
TRACE_EVENT_DEFINE(visit_type_size, true)
TRACE_EVENT_DEFINE(visit_type_bool, true)
TRACE_EVENT_DEFINE(visit_type_str, true)
TRACE_EVENT_DEFINE(visit_type_number, true)
TRACE_EVENT_DEFINE(visit_type_any, true)
TRACE_EVENT_DEFINE(visit_type_null, true)
TRACE_EVENT_DEFINE(visit_type_enum, true)

static TraceEvent *yapi_trace_events[] = {
    &_TRACE_visit_free_EVENT,
    &_TRACE_visit_complete_EVENT,
    &_TRACE_visit_start_struct_EVENT,
    &_TRACE_visit_check_struct_EVENT,
    &_TRACE_visit_end_struct_EVENT,
    &_TRACE_visit_start_list_EVENT,
    &_TRACE_visit_next_list_EVENT,
    &_TRACE_visit_check_list_EVENT,
    &_TRACE_visit_end_list_EVENT,
    &_TRACE_visit_start_alternate_EVENT,
    &_TRACE_visit_end_alternate_EVENT,
    &_TRACE_visit_optional_EVENT,
    &_TRACE_visit_policy_reject_EVENT,
    &_TRACE_visit_policy_skip_EVENT,
    &_TRACE_visit_type_int_EVENT,
    &_TRACE_visit_type_uint8_EVENT,
    &_TRACE_visit_type_uint16_EVENT,
    &_TRACE_visit_type_uint32_EVENT,
    &_TRACE_visit_type_uint64_EVENT,
    &_TRACE_visit_type_int8_EVENT,
    &_TRACE_visit_type_int16_EVENT,
    &_TRACE_visit_type_int32_EVENT,
    &_TRACE_visit_type_int64_EVENT,
    &_TRACE_visit_type_size_EVENT,
    &_TRACE_visit_type_bool_EVENT,
    &_TRACE_visit_type_str_EVENT,
    &_TRACE_visit_type_number_EVENT,
    &_TRACE_visit_type_any_EVENT,
    &_TRACE_visit_type_null_EVENT,
    &_TRACE_visit_type_enum_EVENT,
    nullptr,
};

// Has external linkage and a declaration in the header, although trace_init at the end of the file
// is what hooks it into start-up.
void trace_yapi_register_events(void)
{
    // No element count is passed, so the closing nullptr is the only end mark in the array. New
    // entries must go before it.
    trace_event_register_group(yapi_trace_events);
}

// Ties the registration to the trace stage of module initialisation. The trace test runs
// module_call_init(MODULE_INIT_TRACE) before it looks an event up by name.
trace_init(trace_yapi_register_events)
