// Trace points of the "authz" group, registered at start-up.
#pragma once

#include <stdbool.h>

#include "trace/control.h"

// Gives callers one typed inline function per trace point, each handing its arguments and a fixed
// format to TRACE_EMIT under the event's own name. Formats and argument lists are paired by hand,
// so a change to one has to be matched in the other.
TRACE_EVENT_DECLARE(yauthz_is_allowed)
TRACE_EVENT_DECLARE(yauthz_simple_is_allowed)
TRACE_EVENT_DECLARE(yauthz_list_check_rule)
TRACE_EVENT_DECLARE(yauthz_list_default_policy)
TRACE_EVENT_DECLARE(yauthz_list_file_load)
TRACE_EVENT_DECLARE(yauthz_list_file_refresh)

void trace_authz_register_events(void);

static inline void trace_yauthz_is_allowed(void *authz, const char *identity, bool allowed)
{
    TRACE_EMIT(yauthz_is_allowed, "AuthZ %p check identity=%s allowed=%d", authz, identity, allowed);
}

static inline void trace_yauthz_simple_is_allowed(void *authz, const char *wantidentity, const char *gotidentity)
{
    // No verdict is printed: the reader compares the wanted and the received identity.
    TRACE_EMIT(yauthz_simple_is_allowed, "AuthZ simple %p check want identity=%s got identity=%s", authz, wantidentity, gotidentity);
}

static inline void trace_yauthz_list_check_rule(void *authz, const char *identity, const char *rule, int format, int policy)
{
    // The rule is printed before the identity, the reverse of the parameter order. Both are
    // strings, so swapping them here would still compile but mislabel the output.
    TRACE_EMIT(yauthz_list_check_rule, "AuthZ list %p check rule=%s identity=%s format=%d policy=%d", authz, rule, identity, format, policy);
}

static inline void trace_yauthz_list_default_policy(void *authz, const char *identity, int policy)
{
    TRACE_EMIT(yauthz_list_default_policy, "AuthZ list %p default identity=%s policy=%d", authz, identity, policy);
}

static inline void trace_yauthz_list_file_load(void *authz, const char *filename)
{
    TRACE_EMIT(yauthz_list_file_load, "AuthZ file %p load filename=%s", authz, filename);
}

static inline void trace_yauthz_list_file_refresh(void *authz, const char *filename, int success)
{
    TRACE_EMIT(yauthz_list_file_refresh, "AuthZ file %p refresh filename=%s success=%d", authz, filename, success);
}
