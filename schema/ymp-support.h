/*
 * What the generated marshallers, event senders and the command registry
 * need from the protocol server: the process-wide compatibility policy, the
 * visitors that carry it, the command list and event emission.
 *
 * The protocol server is not part of the tree yet; until it lands these are
 * kept here as small stand-ins (marked below) with the interface it will
 * provide, so that the generated code does not change when it arrives.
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

/* ---- stand-in for the protocol server's command list ---- */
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
    bool enabled;
    struct YmpCommandEntry *next;
} YmpCommandEntry;

typedef struct YmpCommandList {
    YmpCommandEntry *head;
    YmpCommandEntry *tail;
} YmpCommandList;

void ymp_command_list_clear(YmpCommandList *cmds);
void ymp_register_command(YmpCommandList *cmds, const char *name, YmpCommandFunc *fn,
                          unsigned options, uint64_t special_features);
const YmpCommandEntry *ymp_find_command(const YmpCommandList *cmds, const char *name);

/* ---- stand-in for the monitor's event emission ---- */
YDict *ymp_event_build_dict(const char *event_name);
void yapi_event_emit(YapiEventId event, YDict *ymp);

/* Receives every emitted event while the protocol server is absent (tests). */
typedef void (YapiEventSink)(YapiEventId event, YDict *ymp, void *opaque);
void yapi_event_set_sink(YapiEventSink *sink, void *opaque);
