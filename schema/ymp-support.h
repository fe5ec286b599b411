/*
 * What the generated marshallers, event senders and the command registry
 * share with the protocol server (monitor/): the process-wide compatibility
 * policy, the visitors that carry it, the command list and the entry point
 * of event emission.
 *
 * They live here rather than in the protocol server because the generated
 * code is below it in the link order: the server builds its command lists
 * with this registry, and installs its event delivery (rate limits, every
 * negotiated YMP monitor) as the emitter at start-up.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/visitor.h"
#include "yapi/yapi-emit-events.h"

typedef struct YDict YDict;
typedef struct YObject YObject;

/* The policy read from the engine's command line (all accept by default). */
extern CompatPolicy compat_policy;

/* Input and output visitors of the protocol: strict JSON types, the policy applied. */
Visitor *yobject_input_visitor_new_ymp(YObject *obj);
Visitor *yobject_output_visitor_new_ymp(YObject **result);

/* Trace points of the marshallers: built only when switched on, printed
 * only when the log mask also asks for trace output. */
bool ymp_trace_event_on(const uint16_t *dstate);
bool ymp_trace_print_on(const uint16_t *dstate);

/* ---- the command list ---- */
typedef void (YmpCommandFunc)(YDict *args, YObject **ret, Error **errp);

enum {
    YCO_NO_SUCCESS_RESP = 1,
    YCO_ALLOW_OOB = 2,
    YCO_ALLOW_PRECONFIG = 4,
    YCO_COROUTINE = 8,
};

typedef struct YmpCommandEntry {
    const char *name;
    YmpCommandFunc *fn;
    unsigned options;
    uint64_t special_features;
    struct YmpCommandEntry *next;
    bool enabled;
    const char *disable_reason;
} YmpCommandEntry;

typedef struct YmpCommandList {
    YmpCommandEntry *head;
    YmpCommandEntry *tail;
} YmpCommandList;

void ymp_command_list_clear(YmpCommandList *cmds);
void ymp_register_command(YmpCommandList *cmds, const char *name, YmpCommandFunc *fn,
                          unsigned options, uint64_t special_features);
const YmpCommandEntry *ymp_find_command(const YmpCommandList *cmds, const char *name);

/* ---- event emission ---- */
YDict *ymp_event_build_dict(const char *event_name);
/* The one entry point of every generated event sender: hands the event to
 * the installed emitter (none: the event is dropped). */
void yapi_event_emit(YapiEventId event, YDict *ymp);

/* Installs the emitter: the monitor's delivery from monitor_init_globals();
 * test programs without the protocol server install their own to capture
 * events. */
typedef void (YapiEventSink)(YapiEventId event, YDict *ymp, void *opaque);
void yapi_event_set_sink(YapiEventSink *sink, void *opaque);
