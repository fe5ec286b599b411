// Trace points of the "chardev" group, registered at start-up.
#pragma once

#include "trace/control.h"

// Gives each socket event an inline function that passes the chardev's address and label to
// TRACE_EMIT with a fixed format. The event name ties the parts together: declaration and function
// here, definition and array entry in chardev/trace-events.cpp.
TRACE_EVENT_DECLARE(chr_socket_poll_err)
TRACE_EVENT_DECLARE(chr_socket_recv_err)
TRACE_EVENT_DECLARE(chr_socket_recv_eof)
TRACE_EVENT_DECLARE(chr_socket_hangup)
TRACE_EVENT_DECLARE(chr_socket_disconnect)
TRACE_EVENT_DECLARE(chr_socket_write_err)
TRACE_EVENT_DECLARE(chr_socket_tls_init_err)
TRACE_EVENT_DECLARE(chr_socket_tls_handshake_err)
TRACE_EVENT_DECLARE(chr_socket_ws_handshake_err)

void trace_chardev_register_events(void);

static inline void trace_chr_socket_poll_err(void *chrdev, const char *label)
{
    // The pointer is only formatted as an address and not followed here, so void * spares this
    // header the chardev's type.
    TRACE_EMIT(chr_socket_poll_err, "%p label %s", chrdev, label);
}

static inline void trace_chr_socket_recv_err(void *chrdev, const char *label, const char *err)
{
    // The label comes before the error text, matching the format: label "s0" and err "reset" give
    // the address, then "label s0: reset".
    TRACE_EMIT(chr_socket_recv_err, "%p label %s: %s", chrdev, label, err);
}

static inline void trace_chr_socket_recv_eof(void *chrdev, const char *label)
{
    TRACE_EMIT(chr_socket_recv_eof, "%p label %s", chrdev, label);
}

static inline void trace_chr_socket_hangup(void *chrdev, const char *label)
{
    TRACE_EMIT(chr_socket_hangup, "%p label %s", chrdev, label);
}

static inline void trace_chr_socket_disconnect(void *chrdev, const char *label)
{
    TRACE_EMIT(chr_socket_disconnect, "%p label %s", chrdev, label);
}

static inline void trace_chr_socket_write_err(void *chrdev, const char *label)
{
    TRACE_EMIT(chr_socket_write_err, "%p label %s", chrdev, label);
}

static inline void trace_chr_socket_tls_init_err(void *chrdev, const char *label)
{
    TRACE_EMIT(chr_socket_tls_init_err, "%p label %s", chrdev, label);
}

static inline void trace_chr_socket_tls_handshake_err(void *chrdev, const char *label)
{
    TRACE_EMIT(chr_socket_tls_handshake_err, "%p label %s", chrdev, label);
}

static inline void trace_chr_socket_ws_handshake_err(void *chrdev, const char *label)
{
    // This format is shared by all events without an error text, so only the event name tells them
    // apart.
    TRACE_EMIT(chr_socket_ws_handshake_err, "%p label %s", chrdev, label);
}
