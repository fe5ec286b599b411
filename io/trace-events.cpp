// The "io" trace group, registered at start-up.
#include "io/trace-events.h"

#include "util/module.h"

// Defines the io group's trace events, lists them in a null-terminated array and registers that
// array in one call. The macro argument becomes part of the object's name: yio_task_new gives
// _TRACE_yio_task_new_EVENT, the spelling the array uses. An event therefore has to appear in step
// in several places: declared in the header, defined here and listed in the array. One that is
// defined but left out of the array still compiles, yet trace_io_register_events does not pass it
// on.
TRACE_EVENT_DEFINE(yio_task_new, true)
TRACE_EVENT_DEFINE(yio_task_complete, true)
TRACE_EVENT_DEFINE(yio_task_thread_start, true)
TRACE_EVENT_DEFINE(yio_task_thread_result, true)
TRACE_EVENT_DEFINE(yio_channel_socket_new, true)
TRACE_EVENT_DEFINE(yio_channel_socket_new_fd, true)
TRACE_EVENT_DEFINE(yio_channel_socket_connect_sync, true)
TRACE_EVENT_DEFINE(yio_channel_socket_connect_fail, true)
TRACE_EVENT_DEFINE(yio_channel_socket_connect_complete, true)
TRACE_EVENT_DEFINE(yio_channel_socket_listen_sync, true)
TRACE_EVENT_DEFINE(yio_channel_socket_listen_fail, true)
TRACE_EVENT_DEFINE(yio_channel_socket_listen_complete, true)
TRACE_EVENT_DEFINE(yio_channel_socket_accept, true)
TRACE_EVENT_DEFINE(yio_channel_socket_accept_fail, true)
TRACE_EVENT_DEFINE(yio_channel_socket_accept_complete, true)
TRACE_EVENT_DEFINE(yio_channel_websock_new_server, true)
TRACE_EVENT_DEFINE(yio_channel_websock_handshake_start, true)
TRACE_EVENT_DEFINE(yio_channel_websock_handshake_pending, true)
TRACE_EVENT_DEFINE(yio_channel_websock_handshake_reply, true)
TRACE_EVENT_DEFINE(yio_channel_websock_handshake_fail, true)
TRACE_EVENT_DEFINE(yio_channel_websock_handshake_complete, true)
TRACE_EVENT_DEFINE(yio_channel_websock_http_greeting, true)
TRACE_EVENT_DEFINE(yio_channel_websock_close, true)
TRACE_EVENT_DEFINE(yio_channel_tls_new_server, true)
TRACE_EVENT_DEFINE(yio_channel_tls_new_client, true)
TRACE_EVENT_DEFINE(yio_net_listener_callback, true)
TRACE_EVENT_DEFINE(yio_channel_command_new_pid, true)
TRACE_EVENT_DEFINE(yio_channel_file_new_fd, true)
TRACE_EVENT_DEFINE(yio_channel_null_new, true)

static TraceEvent *io_trace_events[] = {
    &_TRACE_yio_task_new_EVENT,
    &_TRACE_yio_task_complete_EVENT,
    &_TRACE_yio_task_thread_start_EVENT,
    &_TRACE_yio_task_thread_result_EVENT,
    &_TRACE_yio_channel_socket_new_EVENT,
    &_TRACE_yio_channel_socket_new_fd_EVENT,
    &_TRACE_yio_channel_socket_connect_sync_EVENT,
    &_TRACE_yio_channel_socket_connect_fail_EVENT,
    &_TRACE_yio_channel_socket_connect_complete_EVENT,
    &_TRACE_yio_channel_socket_listen_sync_EVENT,
    &_TRACE_yio_channel_socket_listen_fail_EVENT,
    &_TRACE_yio_channel_socket_listen_complete_EVENT,
    &_TRACE_yio_channel_socket_accept_EVENT,
    &_TRACE_yio_channel_socket_accept_fail_EVENT,
    &_TRACE_yio_channel_socket_accept_complete_EVENT,
    &_TRACE_yio_channel_websock_new_server_EVENT,
    &_TRACE_yio_channel_websock_handshake_start_EVENT,
    &_TRACE_yio_channel_websock_handshake_pending_EVENT,
    &_TRACE_yio_channel_websock_handshake_reply_EVENT,
    &_TRACE_yio_channel_websock_handshake_fail_EVENT,
    &_TRACE_yio_channel_websock_handshake_complete_EVENT,
    &_TRACE_yio_channel_websock_http_greeting_EVENT,
    &_TRACE_yio_channel_websock_close_EVENT,
    &_TRACE_yio_channel_tls_new_server_EVENT,
    &_TRACE_yio_channel_tls_new_client_EVENT,
    &_TRACE_yio_net_listener_callback_EVENT,
    &_TRACE_yio_channel_command_new_pid_EVENT,
    &_TRACE_yio_channel_file_new_fd_EVENT,
    &_TRACE_yio_channel_null_new_EVENT,
    NULL,
};

// Has external linkage because the header declares it, though its use here is the trace_init line
// below.
void trace_io_register_events(void)
{
    // No count is passed, so the closing NULL is the end mark and new entries go before it. The
    // array has static storage, so the pointer stays valid after this call returns.
    trace_event_register_group(io_trace_events);
}

// Hands the function over to be run at start-up; without this line nothing here would call it and
// the group would stay unregistered.
trace_init(trace_io_register_events)
