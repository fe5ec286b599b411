// The "chardev" trace group, registered at start-up.
#include "chardev/trace-events.h"

#include "util/module.h"

// Defines the socket events, lists their addresses in one array and hands that array to the trace
// system through a function given to trace_init. A new event needs both a definition and an array
// entry here, ahead of the closing NULL.
TRACE_EVENT_DEFINE(chr_socket_poll_err, true)
TRACE_EVENT_DEFINE(chr_socket_recv_err, true)
TRACE_EVENT_DEFINE(chr_socket_recv_eof, true)
TRACE_EVENT_DEFINE(chr_socket_hangup, true)
TRACE_EVENT_DEFINE(chr_socket_disconnect, true)
TRACE_EVENT_DEFINE(chr_socket_write_err, true)
TRACE_EVENT_DEFINE(chr_socket_tls_init_err, true)
TRACE_EVENT_DEFINE(chr_socket_tls_handshake_err, true)
TRACE_EVENT_DEFINE(chr_socket_ws_handshake_err, true)

static TraceEvent *chardev_trace_events[] = {
    &_TRACE_chr_socket_poll_err_EVENT,
    &_TRACE_chr_socket_recv_err_EVENT,
    &_TRACE_chr_socket_recv_eof_EVENT,
    &_TRACE_chr_socket_hangup_EVENT,
    &_TRACE_chr_socket_disconnect_EVENT,
    &_TRACE_chr_socket_write_err_EVENT,
    &_TRACE_chr_socket_tls_init_err_EVENT,
    &_TRACE_chr_socket_tls_handshake_err_EVENT,
    &_TRACE_chr_socket_ws_handshake_err_EVENT,
    NULL,
};

void trace_chardev_register_events(void)
{
    // No count is passed, so the NULL entry is what marks the end of the group.
    trace_event_register_group(chardev_trace_events);
}

trace_init(trace_chardev_register_events)
