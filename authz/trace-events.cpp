// The "authz" trace group, registered at start-up.
#include "authz/trace-events.h"

#include "util/module.h"

// Defines the event object behind each trace point declared in the header and gathers their
// addresses in one NULL-terminated array for registration, so a new event needs both a definition
// and an array entry.
TRACE_EVENT_DEFINE(yauthz_is_allowed, true)
TRACE_EVENT_DEFINE(yauthz_simple_is_allowed, true)
TRACE_EVENT_DEFINE(yauthz_list_check_rule, true)
TRACE_EVENT_DEFINE(yauthz_list_default_policy, true)
TRACE_EVENT_DEFINE(yauthz_list_file_load, true)
TRACE_EVENT_DEFINE(yauthz_list_file_refresh, true)

static TraceEvent *authz_trace_events[] = {
    &_TRACE_yauthz_is_allowed_EVENT,
    &_TRACE_yauthz_simple_is_allowed_EVENT,
    &_TRACE_yauthz_list_check_rule_EVENT,
    &_TRACE_yauthz_list_default_policy_EVENT,
    &_TRACE_yauthz_list_file_load_EVENT,
    &_TRACE_yauthz_list_file_refresh_EVENT,
    NULL,
};

void trace_authz_register_events(void)
{
    // The array is static, so the pointer handed over stays valid after this returns.
    trace_event_register_group(authz_trace_events);
}

trace_init(trace_authz_register_events)
