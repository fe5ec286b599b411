// The "yom" trace group, registered at start-up.
#include "yom/trace-events.h"

#include "util/module.h"

// Defines the trace events of the object model and hands them over as one group through a function
// that trace_init hooks into start-up. The definitions create the _TRACE_..._EVENT objects whose
// addresses fill the table below, so they have to come first.
TRACE_EVENT_DEFINE(object_dynamic_cast_assert, true)
TRACE_EVENT_DEFINE(object_class_dynamic_cast_assert, true)
TRACE_EVENT_DEFINE(object_new, true)
TRACE_EVENT_DEFINE(object_finalize, true)
TRACE_EVENT_DEFINE(object_property_add_child, true)
TRACE_EVENT_DEFINE(object_property_del_child, true)
TRACE_EVENT_DEFINE(object_property_del, true)
TRACE_EVENT_DEFINE(object_property_add, true)
TRACE_EVENT_DEFINE(object_class_property_add, true)
TRACE_EVENT_DEFINE(object_property_parse, true)
TRACE_EVENT_DEFINE(user_creatable_complete, true)
TRACE_EVENT_DEFINE(user_creatable_prepare_delete, true)
TRACE_EVENT_DEFINE(user_creatable_prepare_delete_result, true)

static TraceEvent *yom_trace_events[] = {
    &_TRACE_object_dynamic_cast_assert_EVENT,
    &_TRACE_object_class_dynamic_cast_assert_EVENT,
    &_TRACE_object_new_EVENT,
    &_TRACE_object_finalize_EVENT,
    &_TRACE_object_property_add_child_EVENT,
    &_TRACE_object_property_del_child_EVENT,
    &_TRACE_object_property_del_EVENT,
    &_TRACE_object_property_add_EVENT,
    &_TRACE_object_class_property_add_EVENT,
    &_TRACE_object_property_parse_EVENT,
    &_TRACE_user_creatable_complete_EVENT,
    &_TRACE_user_creatable_prepare_delete_EVENT,
    &_TRACE_user_creatable_prepare_delete_result_EVENT,
    NULL,
};

// The table carries no length and is closed by NULL. A new event needs its definition, a table
// entry before that NULL, and a declaration in the header.
void trace_yom_register_events(void)
{
    trace_event_register_group(yom_trace_events);
}

trace_init(trace_yom_register_events)
