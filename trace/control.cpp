// Trace event registry, pattern matching, the -trace option and the
// trace-event machine-protocol commands.
#include "trace/control.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/option.h"
#include "util/error.h"

// Number of events whose dynamic state is on. trace_event_set_state_dynamic keeps it in step with
// the single flags, and readers can take zero to mean that no event needs a closer look.
uint32_t trace_events_enabled_count;
// Owned copy of the last "file" value given to -trace, or NULL. trace_opt_parse sets it and
// trace_init_file uses it later.
char *trace_opts_file;

typedef struct TraceEventGroup {
    TraceEvent **events;
} TraceEventGroup;

static TraceEventGroup *event_groups;
static size_t nevent_groups;
// Runs on across groups: if the first group has two events they get ids 0 and 1, and the next
// group starts at 2.
static uint32_t next_id;

// Looked up by state value, so the order of the names has to match the enum.
const char *const TraceEventState_str[TRACE_EVENT_STATE__MAX] = {"unavailable", "disabled",
                                                                 "enabled"};

// Numbers the events and appends the group to the registry. The array must end in NULL, hold at
// least one event, since the iterator stops at a group whose first entry is NULL, and stay alive,
// because only its pointer is kept.
void trace_event_register_group(TraceEvent **events)
{
    for (size_t i = 0; events[i] != NULL; i++) {
        events[i]->id = next_id++;
    }
    event_groups = g_renew(TraceEventGroup, event_groups, nevent_groups + 1);
    event_groups[nevent_groups].events = events;
    nevent_groups++;
}

// Changes an event's flag and the global count together, and only on a real change, so enabling an
// event twice adds one to the count once. The event must be statically traceable; callers test
// that first, because the assertion would abort.
void trace_event_set_state_dynamic(TraceEvent *ev, bool state)
{
    assert(trace_event_get_state_static(ev));
    bool state_pre = __atomic_load_n(ev->dstate, __ATOMIC_RELAXED) != 0;
    if (state_pre != state) {
        if (state) {
            __atomic_fetch_add(&trace_events_enabled_count, 1, __ATOMIC_RELAXED);
            __atomic_store_n(ev->dstate, (uint16_t)1, __ATOMIC_RELAXED);
        } else {
            __atomic_fetch_sub(&trace_events_enabled_count, 1, __ATOMIC_RELAXED);
            __atomic_store_n(ev->dstate, (uint16_t)0, __ATOMIC_RELAXED);
        }
    }
}

// ---------------------------------------------------------------------------
// Iteration

void trace_event_iter_init_all(TraceEventIter *iter)
{
    iter->event = 0;
    iter->group = 0;
    // -1 stands for "any group", which is why the field is signed.
    iter->group_id = -1;
    iter->pattern = NULL;
}

// Only the pointer is kept, so the pattern must outlive the iterator.
void trace_event_iter_init_pattern(TraceEventIter *iter, const char *pattern)
{
    trace_event_iter_init_all(iter);
    iter->pattern = pattern;
}

void trace_event_iter_init_group(TraceEventIter *iter, size_t group_id)
{
    trace_event_iter_init_all(iter);
    iter->group_id = (ssize_t)group_id;
}

// Returns the next event that passes both filters, or NULL at the end. The position moves on
// before the filters run, so a skipped event cannot be met again. With groups {a, b} and {c},
// returning b already leaves the iterator at group 1, event 0.
TraceEvent *trace_event_iter_next(TraceEventIter *iter)
{
    while (iter->group < nevent_groups &&
           event_groups[iter->group].events[iter->event] != NULL) {
        TraceEvent *ev = event_groups[iter->group].events[iter->event];
        // Remembered because iter->group may step to the next group below, while the group filter
        // has to test the one this event came from.
        size_t group = iter->group;
        iter->event++;
        if (event_groups[iter->group].events[iter->event] == NULL) {
            iter->event = 0;
            iter->group++;
        }
        if (iter->pattern && !g_pattern_match_simple(iter->pattern, trace_event_get_name(ev))) {
            continue;
        }
        if (iter->group_id != -1 && iter->group_id != (ssize_t)group) {
            continue;
        }
        return ev;
    }
    return NULL;
}

// Linear search in registration order, so the earliest of several events with the same name wins.
// Returns NULL if there is none.
TraceEvent *trace_event_name(const char *name)
{
    assert(name != NULL);
    TraceEventIter iter;
    TraceEvent *ev;
    trace_event_iter_init_all(&iter);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        if (strcmp(trace_event_get_name(ev), name) == 0) {
            return ev;
        }
    }
    return NULL;
}

void trace_list_events(FILE *f)
{
    TraceEventIter iter;
    TraceEvent *ev;
    trace_event_iter_init_all(&iter);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        fprintf(f, "%s\n", trace_event_get_name(ev));
    }
}

// ---------------------------------------------------------------------------
// Enabling by pattern

static void do_trace_enable_events(const char *line_buf)
{
    // A leading '-' turns the events off: "-foo*" disables whatever matches "foo*", while "foo*"
    // enables it.
    const bool enable = ('-' != line_buf[0]);
    const char *line_ptr = enable ? line_buf : line_buf + 1;

    if (strchr(line_ptr, '*') == NULL) {
        // An exact name: only the first event of that name counts.
        TraceEvent *ev = trace_event_name(line_ptr);
        if (!ev) {
            warn_report("trace event '%s' does not exist", line_ptr);
        } else if (!trace_event_get_state_static(ev)) {
            warn_report("trace event '%s' is not traceable", line_ptr);
        } else {
            trace_event_set_state_dynamic(ev, enable);
        }
        return;
    }

    // A pattern skips untraceable events silently and gives no warning when nothing matches,
    // unlike an exact name.
    TraceEventIter iter;
    TraceEvent *ev;
    trace_event_iter_init_pattern(&iter, line_ptr);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        if (trace_event_get_state_static(ev)) {
            trace_event_set_state_dynamic(ev, enable);
        }
    }
}

static bool is_help_text(const char *s)
{
    return strcmp(s, "help") == 0 || strcmp(s, "?") == 0;
}

// Entry point for both -trace and the lines of an events file, so "help" or "?" works in either.
// Without a current monitor the process exits with status 0 after the list; with one it must go on
// running.
void trace_enable_events(const char *line_buf)
{
    if (is_help_text(line_buf)) {
        trace_list_events(stdout);
        if (monitor_cur() == NULL) {
            exit(0);
        }
    } else {
        do_trace_enable_events(line_buf);
    }
}

// ---------------------------------------------------------------------------
// Events file and the -trace option

static void trace_init_events_fp(const char *fname)
{
    Location loc;
    FILE *fp;
    char line_buf[1024];
    size_t line_idx = 0;

    if (fname == NULL) {
        return;
    }

    // Pushes a location of its own so that warnings about a line name this file and line, and pops
    // it again on success. The error path exits, so it does not need the pop.
    loc_push_none(&loc);
    loc_set_file(fname, 0);
    fp = fopen(fname, "r");
    if (!fp) {
        goto error;
    }
    while (fgets(line_buf, sizeof(line_buf), fp)) {
        // Updated before the line is handled, so the first line is reported as 1. Blank and
        // comment lines count as well.
        loc_set_file(fname, (int)++line_idx);
        size_t len = strlen(line_buf);
        if (len > 1) {  // skip empty lines
            line_buf[len - 1] = '\0';
            if ('#' == line_buf[0]) {  // skip commented lines
                continue;
            }
            trace_enable_events(line_buf);
        }
    }
    if (fclose(fp) != 0) {
        loc_set_file(fname, 0);
        goto error;
    }
    loc_pop(&loc);
    return;

error:
    loc_set_file(fname, 0);
    error_report("%s", strerror(errno));
    exit(1);
}

void trace_init_events(const char *fname)
{
    trace_init_events_fp(fname);
}

YavoOptsList yavo_trace_opts = {
    "trace",
    "enable",
    false,
    {},
    {
        {"enable", YAVO_OPT_STRING, nullptr, nullptr},
        {"events", YAVO_OPT_STRING, nullptr, nullptr},
        {"file", YAVO_OPT_STRING, nullptr, nullptr},
        {nullptr, YAVO_OPT_STRING, nullptr, nullptr},
    },
};

// Applies one -trace argument: the "enable" pattern first, then the events file, so a line in the
// file can undo what the pattern switched on. An argument that cannot be parsed ends the process
// with status 1.
void trace_opt_parse(const char *optstr)
{
    YavoOpts *opts = yavo_opts_parse_noisily(&yavo_trace_opts, optstr, true);
    if (!opts) {
        exit(1);
    }
    if (yavo_opt_get(opts, "enable")) {
        trace_enable_events(yavo_opt_get(opts, "enable"));
    }
    trace_init_events(yavo_opt_get(opts, "events"));
    if (yavo_opt_get(opts, "file")) {
        g_free(trace_opts_file);
        // Copied because the options are deleted below. A later -trace with a file replaces the
        // earlier name.
        trace_opts_file = g_strdup(yavo_opt_get(opts, "file"));
    }
    yavo_opts_del(opts);
}

// Does nothing unless an earlier trace_opt_parse stored a file name, so it has to run after the
// options are parsed.
void trace_init_file(void)
{
    if (trace_opts_file) {
        yavo_set_log_filename(trace_opts_file, &error_fatal);
    }
}

bool trace_init_backends(void)
{
    return true;
}

uint32_t trace_get_vcpu_event_count(void)
{
    return 0;
}

// ---------------------------------------------------------------------------
// Machine-protocol commands

void yapi_free_TraceEventInfoList(TraceEventInfoList *list)
{
    // The next pointer is read before the element is freed. A NULL list is fine, and so is an
    // element without a value.
    while (list) {
        TraceEventInfoList *next = list->next;
        if (list->value) {
            g_free(list->value->name);
            g_free(list->value);
        }
        g_free(list);
        list = next;
    }
}

// Checks a request before anything is changed or reported. An exact name must exist; a pattern may
// match nothing and still passes. Untraceable events are an error unless the caller chose to
// ignore them.
static bool check_events(bool ignore_unavailable, bool is_pattern, const char *name,
                         Error **errp)
{
    if (!is_pattern) {
        TraceEvent *ev = trace_event_name(name);
        if (!ev) {
            error_setg(errp, "unknown event \"%s\"", name);
            return false;
        }
        if (!ignore_unavailable && !trace_event_get_state_static(ev)) {
            error_setg(errp, "event \"%s\" is disabled", name);
            return false;
        }
        return true;
    }

    TraceEventIter iter;
    TraceEvent *ev;
    trace_event_iter_init_pattern(&iter, name);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        if (!ignore_unavailable && !trace_event_get_state_static(ev)) {
            error_setg(errp, "event \"%s\" is disabled", trace_event_get_name(ev));
            return false;
        }
    }
    return true;
}

// Returns a new list, which the caller frees with yapi_free_TraceEventInfoList. NULL means either
// an error, with errp set, or a pattern without matches.
TraceEventInfoList *ymp_trace_event_get_state(const char *name, Error **errp)
{
    assert(name != NULL);
    bool is_pattern = strchr(name, '*') != NULL;
    if (!check_events(true, is_pattern, name, errp)) {
        return NULL;
    }

    TraceEventInfoList *events = NULL;
    TraceEventIter iter;
    TraceEvent *ev;
    trace_event_iter_init_pattern(&iter, name);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        // GLib patterns also treat '?' as a wildcard, but only '*' makes a name a pattern here.
        // The exact comparison keeps a name such as "a?c" from picking up "abc".
        if (!is_pattern && strcmp(trace_event_get_name(ev), name) != 0) {
            continue;
        }
        TraceEventInfo *value = g_new0(TraceEventInfo, 1);
        value->name = g_strdup(trace_event_get_name(ev));
        if (!trace_event_get_state_static(ev)) {
            // With a global count of zero no event can be on, so the single flag need not be read.
            value->state = TRACE_EVENT_STATE_UNAVAILABLE;
        } else if (!__atomic_load_n(&trace_events_enabled_count, __ATOMIC_RELAXED)) {
            value->state = TRACE_EVENT_STATE_DISABLED;
        } else if (trace_event_get_state_dynamic(ev)) {
            value->state = TRACE_EVENT_STATE_ENABLED;
        } else {
            value->state = TRACE_EVENT_STATE_DISABLED;
        }
        TraceEventInfoList *elem = g_new0(TraceEventInfoList, 1);
        elem->value = value;
        // Adding at the front makes the result run backwards: events a, b, c come out as c, b, a.
        elem->next = events;
        events = elem;
    }
    return events;
}

void ymp_trace_event_set_state(const char *name, bool enable, bool has_ignore_unavailable,
                               bool ignore_unavailable, Error **errp)
{
    bool is_pattern = strchr(name, '*') != NULL;
    // The whole request is checked before the first change, so a pattern that also matches an
    // untraceable event fails without switching some of its events.
    if (!check_events(has_ignore_unavailable && ignore_unavailable, is_pattern, name, errp)) {
        return;
    }

    TraceEventIter iter;
    TraceEvent *ev;
    trace_event_iter_init_pattern(&iter, name);
    while ((ev = trace_event_iter_next(&iter)) != NULL) {
        if (!is_pattern && strcmp(trace_event_get_name(ev), name) != 0) {
            continue;
        }
        // Reached for untraceable events only when the caller ignores them; they are passed over
        // because setting their state would trip the assertion.
        if (!trace_event_get_state_static(ev)) {
            continue;
        }
        trace_event_set_state_dynamic(ev, enable);
    }
}
