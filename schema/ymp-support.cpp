/*
 * The command registry, the protocol visitors and the entry point of event
 * emission that the generated code calls; see ymp-support.h.
 */
#include "schema/ymp-support.h"

#include <assert.h>
#include <string.h>

#include <glib.h>

#include "trace/control.h"
#include "util/log.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yobject.h"

// Both protocol visitor constructors below hand out the address of this one object. Static storage
// starts it zeroed.
CompatPolicy compat_policy;

Visitor *yobject_input_visitor_new_ymp(YObject *obj)
{
    Visitor *v = yobject_input_visitor_new(obj);
    visit_set_policy(v, &compat_policy);
    return v;
}

Visitor *yobject_output_visitor_new_ymp(YObject **result)
{
    Visitor *v = yobject_output_visitor_new(result);
    visit_set_policy(v, &compat_policy);
    return v;
}

// Tests the global count first, so with all tracing off the per-event state is not even read.
// Relaxed loads suffice because no other data is published through these values.
bool ymp_trace_event_on(const uint16_t *dstate)
{
    return __atomic_load_n(&trace_events_enabled_count, __ATOMIC_RELAXED) != 0 &&
           __atomic_load_n(dstate, __ATOMIC_RELAXED) != 0;
}

bool ymp_trace_print_on(const uint16_t *dstate)
{
    return ymp_trace_event_on(dstate) && yavo_loglevel_mask(LOG_TRACE);
}

// Frees the entries but not their names. Resetting the tail as well matters: the next registration
// would otherwise link through freed memory.
void ymp_command_list_clear(YmpCommandList *cmds)
{
    YmpCommandEntry *e = cmds->head;
    while (e) {
        YmpCommandEntry *next = e->next;
        g_free(e);
        e = next;
    }
    cmds->head = cmds->tail = nullptr;
}

// Appends at the tail, keeping registration order. The name pointer is stored, not copied, so the
// string must outlive the entry. Duplicate names are not rejected.
void ymp_register_command(YmpCommandList *cmds, const char *name, YmpCommandFunc *fn,
                          unsigned options, uint64_t special_features)
{
    /* Out of band and coroutine exclude each other. */
    assert(!((options & YCO_ALLOW_OOB) && (options & YCO_COROUTINE)));
    YmpCommandEntry *e = g_new0(YmpCommandEntry, 1);
    e->name = name;
    e->fn = fn;
    e->options = options;
    e->special_features = special_features;
    // The zeroed allocation would leave the command disabled.
    e->enabled = true;
    if (cmds->tail) {
        cmds->tail->next = e;
    } else {
        cmds->head = e;
    }
    cmds->tail = e;
}

// The earliest registration wins for a duplicate name. Disabled entries are returned too, so
// callers must check the enabled flag themselves.
const YmpCommandEntry *ymp_find_command(const YmpCommandList *cmds, const char *name)
{
    for (const YmpCommandEntry *e = cmds->head; e; e = e->next) {
        if (!strcmp(e->name, name)) {
            return e;
        }
    }
    return nullptr;
}

YDict *ymp_event_build_dict(const char *event_name)
{
    int64_t now = g_get_real_time();
    YDict *dict = ydict_new();
    ydict_put_str(dict, "event", event_name);
    YDict *stamp = ydict_new();
    // The clock is in microseconds: 1700000000123456 splits into 1700000000 seconds and 123456
    // microseconds.
    ydict_put_int(stamp, "seconds", now / G_USEC_PER_SEC);
    ydict_put_int(stamp, "microseconds", now % G_USEC_PER_SEC);
    ydict_put(dict, "timestamp", stamp);
    return dict;
}

static YapiEventSink *event_sink;
static void *event_sink_opaque;

// Replaces the function and its opaque pointer together; a null sink goes back to dropping events.
void yapi_event_set_sink(YapiEventSink *sink, void *opaque)
{
    event_sink = sink;
    event_sink_opaque = opaque;
}

void yapi_event_emit(YapiEventId event, YDict *ymp)
{
    if (event_sink) {
        event_sink(event, ymp, event_sink_opaque);
    }
}
