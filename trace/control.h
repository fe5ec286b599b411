// Trace points: named events switched on and off at run time by name or
// glob pattern. An enabled event prints one line through the log stream:
// its name, a space and its arguments.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "util/error.h"
#include "util/log.h"

typedef struct TraceEvent {
    uint32_t id;
    const char *name;
    bool sstate;      // false when compiled out: listed, never enabled
    uint16_t *dstate; // 1 when enabled; read by the emitting code
} TraceEvent;

// Number of events whose dynamic state is on.
extern uint32_t trace_events_enabled_count;

typedef struct TraceEventIter {
    size_t group;
    size_t event;
    ssize_t group_id;     // -1 for all groups
    const char *pattern;  // glob, or null for all
} TraceEventIter;

// Registers a null-terminated array of events; ids are handed out in
// registration order.
void trace_event_register_group(TraceEvent **events);

void trace_event_iter_init_all(TraceEventIter *iter);
void trace_event_iter_init_pattern(TraceEventIter *iter, const char *pattern);
void trace_event_iter_init_group(TraceEventIter *iter, size_t group_id);
TraceEvent *trace_event_iter_next(TraceEventIter *iter);

TraceEvent *trace_event_name(const char *name);

static inline const char *trace_event_get_name(TraceEvent *ev)
{
    return ev->name;
}

static inline uint32_t trace_event_get_id(TraceEvent *ev)
{
    return ev->id;
}

static inline bool trace_event_get_state_static(TraceEvent *ev)
{
    return ev->sstate;
}

static inline bool trace_event_get_state_dynamic(TraceEvent *ev)
{
    return __atomic_load_n(ev->dstate, __ATOMIC_RELAXED) != 0;
}

void trace_event_set_state_dynamic(TraceEvent *ev, bool state);

void trace_list_events(FILE *f);
void trace_enable_events(const char *line_buf);
void trace_init_events(const char *fname);
void trace_opt_parse(const char *optstr);
void trace_init_file(void);
bool trace_init_backends(void);
uint32_t trace_get_vcpu_event_count(void);

// Trace file name given with -trace file=...
extern char *trace_opts_file;

// The -trace option group: enable=PATTERN (also a bare first element),
// events=FILE, file=FILE.
typedef struct YavoOptsList YavoOptsList;
extern YavoOptsList yavo_trace_opts;

// Whether an event with the given state word should print now.
static inline bool trace_event_should_emit(const uint16_t *dstate)
{
    return __builtin_expect(__atomic_load_n(&trace_events_enabled_count, __ATOMIC_RELAXED) != 0, 0) &&
           __atomic_load_n(dstate, __ATOMIC_RELAXED) && yavo_loglevel_mask(LOG_TRACE);
}

// Defines one trace point: the state word, the event record and an inline
// emitter trace_NAME(args...). Use in a group's header with TRACE_EVENT_DECLARE
// and in its source with TRACE_EVENT_DEFINE.
#define TRACE_EVENT_DECLARE(name)                                              \
    extern uint16_t _TRACE_##name##_DSTATE;                                    \
    extern TraceEvent _TRACE_##name##_EVENT;

#define TRACE_EVENT_DEFINE(name, traceable)                                    \
    uint16_t _TRACE_##name##_DSTATE;                                           \
    TraceEvent _TRACE_##name##_EVENT = {0, #name, traceable, &_TRACE_##name##_DSTATE};

#define TRACE_EMIT(name, fmt, ...)                                             \
    do {                                                                       \
        if (trace_event_should_emit(&_TRACE_##name##_DSTATE)) {                \
            yavo_log(#name " " fmt "\n", ##__VA_ARGS__);                       \
        }                                                                      \
    } while (0)

// ---------------------------------------------------------------------------
// Machine-protocol commands trace-event-get-state and trace-event-set-state.

#ifndef YAPI_TRACE_EVENT_INFO_DEFINED
#define YAPI_TRACE_EVENT_INFO_DEFINED 1
typedef enum TraceEventState {
    TRACE_EVENT_STATE_UNAVAILABLE = 0,
    TRACE_EVENT_STATE_DISABLED = 1,
    TRACE_EVENT_STATE_ENABLED = 2,
    TRACE_EVENT_STATE__MAX = 3,
} TraceEventState;

extern const char *const TraceEventState_str[TRACE_EVENT_STATE__MAX];

typedef struct TraceEventInfo {
    char *name;
    TraceEventState state;
} TraceEventInfo;

typedef struct TraceEventInfoList {
    struct TraceEventInfoList *next;
    TraceEventInfo *value;
} TraceEventInfoList;

void yapi_free_TraceEventInfoList(TraceEventInfoList *list);
#endif

TraceEventInfoList *ymp_trace_event_get_state(const char *name, Error **errp);
void ymp_trace_event_set_state(const char *name, bool enable, bool has_ignore_unavailable,
                               bool ignore_unavailable, Error **errp);
