// Global state section.
#include "migration/global_state.h"

#include <errno.h>
#include <string.h>

#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-run-state.h"

typedef struct GlobalState {
    uint32_t size;
    uint8_t runstate[32];
    uint8_t has_vm_was_suspended;
    uint8_t vm_was_suspended;
    uint8_t unused[66];
    int state;       // parsed run state (not in the stream)
    bool received;   // not in the stream
} GlobalState;

static GlobalState global_state;
static bool registered;

static void global_state_do_store(RunState state)
{
    const char *name = runstate_name(state);
    memset(&global_state.runstate, 0, sizeof(global_state.runstate));
    strncpy((char *)global_state.runstate, name, sizeof(global_state.runstate) - 1);
    global_state.has_vm_was_suspended = 1;
    global_state.vm_was_suspended = vm_get_suspended();
    memset(global_state.unused, 0, sizeof(global_state.unused));
}

void global_state_store(void)
{
    global_state_do_store(runstate_get());
}

void global_state_store_running(void) { global_state_do_store(RUN_STATE_RUNNING); }
bool global_state_received(void) { return global_state.received; }
int global_state_get_runstate(void) { return global_state.state; }

static bool global_state_needed(void *) { return savevm_stream_options.store_global_state; }

static int global_state_pre_save(void *opaque)
{
    GlobalState *s = (GlobalState *)opaque;
    s->size = (uint32_t)strnlen((char *)s->runstate, sizeof(s->runstate)) + 1;
    return 0;
}

static int global_state_post_load(void *opaque, int)
{
    GlobalState *s = (GlobalState *)opaque;
    s->received = true;
    // A peer may fill all 32 bytes: the name ends at the last one.
    s->runstate[sizeof(s->runstate) - 1] = 0;
    Error *err = NULL;
    int r = yapi_enum_parse(&RunState_lookup, (char *)s->runstate, -1, &err);
    if (r == -1) {
        if (err) {
            error_report_err(err);
        }
        return -EINVAL;
    }
    s->state = r;
    if (s->vm_was_suspended || r == RUN_STATE_SUSPENDED) {
        vm_set_suspended(true);
    }
    return 0;
}

static const SavedStateField global_state_fields[] = {
    {"size", offsetof(GlobalState, size), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, NULL, 0, 0, NULL},
    {"runstate", offsetof(GlobalState, runstate), 32, 0, 0, 0, 0, &vmstate_info_buffer, VMS_BYTES, NULL, 0, 0, NULL},
    {"has_vm_was_suspended", offsetof(GlobalState, has_vm_was_suspended), 1, 0, 0, 0, 0, &vmstate_info_uint8,
     VMS_SCALAR, NULL, 0, 0, NULL},
    {"vm_was_suspended", offsetof(GlobalState, vm_was_suspended), 1, 0, 0, 0, 0, &vmstate_info_uint8, VMS_SCALAR,
     NULL, 0, 0, NULL},
    {"unused", offsetof(GlobalState, unused), 66, 0, 0, 0, 0, &vmstate_info_buffer, VMS_BYTES, NULL, 0, 0, NULL},
    {NULL, 0, 0, 0, 0, 0, 0, NULL, VMS_END, NULL, 0, 0, NULL},
};

static const SavedStateDescription vmstate_globalstate = {
    .name = "globalstate",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = global_state_post_load,
    .pre_save = global_state_pre_save,
    .needed = global_state_needed,
    .fields = global_state_fields,
};

void register_global_state(void)
{
    memset(global_state.runstate, 0, sizeof(global_state.runstate));
    global_state.received = false;
    global_state.state = -1;
    if (!registered) {
        vmstate_register(NULL, 0, &vmstate_globalstate, &global_state);
        registered = true;
    }
}

void unregister_global_state(void)
{
    if (registered) {
        vmstate_unregister(NULL, &vmstate_globalstate, &global_state);
        registered = false;
    }
}
