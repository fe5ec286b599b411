/*
 * Defines the trace events of the user interface, gathers them in a NULL-terminated array and
 * registers that array as one group through a trace_init hook.
 */
#include "ui/trace-events.h"

#include "util/module.h"

TRACE_EVENT_DEFINE(console_txt_new, true)
TRACE_EVENT_DEFINE(console_putchar_csi, true)
TRACE_EVENT_DEFINE(console_putchar_unhandled, true)
TRACE_EVENT_DEFINE(keymap_parse, true)
TRACE_EVENT_DEFINE(keymap_add, true)
TRACE_EVENT_DEFINE(keymap_unmapped, true)
TRACE_EVENT_DEFINE(clipboard_check_serial, true)
TRACE_EVENT_DEFINE(clipboard_reset_serial, true)

static TraceEvent *ui_trace_events[] = {
    &_TRACE_console_txt_new_EVENT,
    &_TRACE_console_putchar_csi_EVENT,
    &_TRACE_console_putchar_unhandled_EVENT,
    &_TRACE_keymap_parse_EVENT,
    &_TRACE_keymap_add_EVENT,
    &_TRACE_keymap_unmapped_EVENT,
    &_TRACE_clipboard_check_serial_EVENT,
    &_TRACE_clipboard_reset_serial_EVENT,
    NULL,
};

// A new event needs its definition, an entry before the NULL and a declaration in the header.
static void trace_ui_register_events(void)
{
    trace_event_register_group(ui_trace_events);
}

trace_init(trace_ui_register_events)
