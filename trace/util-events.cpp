// The "util" trace group, registered at start-up.
#include "trace/util-events.h"

#include "util/module.h"

// Defines the state word and record of each event in the group and hands the records to the
// registry as one array. A new event needs a definition here, an array entry before the closing
// NULL, and a declaration and emitter in the header. Array order decides the ids, and an event
// missing from the array could not be found or enabled by name.
TRACE_EVENT_DEFINE(load_file, true)
TRACE_EVENT_DEFINE(hbitmap_iter_skip_words, true)
TRACE_EVENT_DEFINE(hbitmap_set, true)
TRACE_EVENT_DEFINE(hbitmap_reset, true)
TRACE_EVENT_DEFINE(buffer_resize, true)
TRACE_EVENT_DEFINE(buffer_move_empty, true)
TRACE_EVENT_DEFINE(buffer_move, true)
TRACE_EVENT_DEFINE(buffer_free, true)
TRACE_EVENT_DEFINE(yavo_memalign, true)
TRACE_EVENT_DEFINE(yavo_vfree, true)
TRACE_EVENT_DEFINE(reentrant_aio, true)
TRACE_EVENT_DEFINE(aio_co_schedule, true)
TRACE_EVENT_DEFINE(aio_co_schedule_bh_cb, true)
TRACE_EVENT_DEFINE(yavo_aio_coroutine_enter, true)
TRACE_EVENT_DEFINE(yavo_coroutine_yield, true)
TRACE_EVENT_DEFINE(yavo_coroutine_terminate, true)

static TraceEvent *util_trace_events[] = {
    &_TRACE_load_file_EVENT,
    &_TRACE_hbitmap_iter_skip_words_EVENT,
    &_TRACE_hbitmap_set_EVENT,
    &_TRACE_hbitmap_reset_EVENT,
    &_TRACE_buffer_resize_EVENT,
    &_TRACE_buffer_move_empty_EVENT,
    &_TRACE_buffer_move_EVENT,
    &_TRACE_buffer_free_EVENT,
    &_TRACE_yavo_memalign_EVENT,
    &_TRACE_yavo_vfree_EVENT,
    &_TRACE_reentrant_aio_EVENT,
    &_TRACE_aio_co_schedule_EVENT,
    &_TRACE_aio_co_schedule_bh_cb_EVENT,
    &_TRACE_yavo_aio_coroutine_enter_EVENT,
    &_TRACE_yavo_coroutine_yield_EVENT,
    &_TRACE_yavo_coroutine_terminate_EVENT,
    NULL,
};

void trace_util_register_events(void)
{
    trace_event_register_group(util_trace_events);
}
// Until this start-up hook has run, patterns and names cannot match the events of this group.
trace_init(trace_util_register_events)
