// Trace points of the "ui" group, registered at start-up.
#pragma once

#include "trace/control.h"

// Each name here must have a matching definition in ui/trace-events.cpp, and the helpers below
// pass the same bare name to TRACE_EMIT.
TRACE_EVENT_DECLARE(console_txt_new)
TRACE_EVENT_DECLARE(console_putchar_csi)
TRACE_EVENT_DECLARE(console_putchar_unhandled)
TRACE_EVENT_DECLARE(keymap_parse)
TRACE_EVENT_DECLARE(keymap_add)
TRACE_EVENT_DECLARE(keymap_unmapped)
TRACE_EVENT_DECLARE(clipboard_check_serial)
TRACE_EVENT_DECLARE(clipboard_reset_serial)

static inline void trace_console_txt_new(int w, int h)
{
    TRACE_EMIT(console_txt_new, "%dx%d", w, h);
}
// Only the first two parameters are printed, however many were parsed: 5, 3, 'H' and 2 give
// "escape sequence CSI5;3H, 2 parameters".
static inline void trace_console_putchar_csi(int esc_param0, int esc_param1, int ch, int nb_esc_params)
{
    TRACE_EMIT(console_putchar_csi, "escape sequence CSI%d;%d%c, %d parameters", esc_param0, esc_param1, ch,
               nb_esc_params);
}
static inline void trace_console_putchar_unhandled(int ch)
{
    TRACE_EMIT(console_putchar_unhandled, "unhandled escape character '%c'", ch);
}
static inline void trace_keymap_parse(const char *file)
{
    TRACE_EMIT(keymap_parse, "file %s", file);
}
// Four hexadecimal digits are a minimum width: 0x41 prints as 0x0041, larger values in full.
static inline void trace_keymap_add(int sym, int code, const char *line)
{
    TRACE_EMIT(keymap_add, "sym=0x%04x code=0x%04x (line: %s)", sym, code, line);
}
static inline void trace_keymap_unmapped(int sym)
{
    TRACE_EMIT(keymap_unmapped, "sym=0x%04x", sym);
}
// OK is promoted to int, so it prints as 1 or 0.
static inline void trace_clipboard_check_serial(int cur, int recv, bool ok)
{
    TRACE_EMIT(clipboard_check_serial, "cur:%d recv:%d %d", cur, recv, ok);
}
static inline void trace_clipboard_reset_serial(void)
{
    TRACE_EMIT(clipboard_reset_serial, "%s", "");
}
