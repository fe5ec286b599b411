// Throttle groups: named sets of leaky buckets shared by their members
// (backends with I/O limits, throttle filter nodes). Requests of a member
// are charged to the group; when the buckets are full they wait in the
// member's queue and the group hands turns to its members round robin.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/coroutine.h"
#include "util/throttle.h"

typedef struct AioContext AioContext;

#define TYPE_THROTTLE_GROUP "throttle-group"

typedef struct ThrottleGroupMember {
    AioContext *aio_context;
    CoQueue throttled_reqs[THROTTLE_MAX];
    unsigned io_limits_disabled;  // atomic; non-zero while the owner is drained
    unsigned restart_pending;     // atomic; restart coroutines not yet finished
    ThrottleState *throttle_state;  // the group's state; null: not a member
    ThrottleTimers throttle_timers;
    unsigned pending_reqs[THROTTLE_MAX];  // under the group lock
    struct ThrottleGroupMember *rr_next;  // the group's member list
} ThrottleGroupMember;

// Registers the "throttle-group" object type (idempotent).
void throttle_groups_init(void);

ThrottleState *throttle_group_incref(const char *name);
void throttle_group_unref(ThrottleState *ts);
bool throttle_group_exists(const char *name);
const char *throttle_group_get_name(ThrottleGroupMember *tgm);

void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname,
                                 AioContext *ctx);
void throttle_group_unregister_tgm(ThrottleGroupMember *tgm);
void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
void throttle_group_get_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg);
void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context);
void throttle_group_detach_aio_context(ThrottleGroupMember *tgm);

// Returns when the request may run, after charging it to the group.
void throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm, int64_t bytes,
                                           ThrottleDirection direction);
// Lets the member's waiting requests run again.
void throttle_group_restart_tgm(ThrottleGroupMember *tgm);
