// Trace points of the "io" group, registered at start-up.
#pragma once

#include "trace/control.h"

// Gives each io trace point a typed inline function that forwards its arguments to TRACE_EMIT with
// a fixed format string. Going through these functions lets the compiler check argument count and
// types before the values reach the format. Because they are functions, arguments are evaluated at
// the call whether or not the event is enabled, so costly ones are best kept out. Objects are
// printed as pointers, which lets lines about the same channel or task be matched by value.
TRACE_EVENT_DECLARE(yio_task_new)
TRACE_EVENT_DECLARE(yio_task_complete)
TRACE_EVENT_DECLARE(yio_task_thread_start)
TRACE_EVENT_DECLARE(yio_task_thread_result)
TRACE_EVENT_DECLARE(yio_channel_socket_new)
TRACE_EVENT_DECLARE(yio_channel_socket_new_fd)
TRACE_EVENT_DECLARE(yio_channel_socket_connect_sync)
TRACE_EVENT_DECLARE(yio_channel_socket_connect_fail)
TRACE_EVENT_DECLARE(yio_channel_socket_connect_complete)
TRACE_EVENT_DECLARE(yio_channel_socket_listen_sync)
TRACE_EVENT_DECLARE(yio_channel_socket_listen_fail)
TRACE_EVENT_DECLARE(yio_channel_socket_listen_complete)
TRACE_EVENT_DECLARE(yio_channel_socket_accept)
TRACE_EVENT_DECLARE(yio_channel_socket_accept_fail)
TRACE_EVENT_DECLARE(yio_channel_socket_accept_complete)
TRACE_EVENT_DECLARE(yio_channel_websock_new_server)
TRACE_EVENT_DECLARE(yio_channel_websock_handshake_start)
TRACE_EVENT_DECLARE(yio_channel_websock_handshake_pending)
TRACE_EVENT_DECLARE(yio_channel_websock_handshake_reply)
TRACE_EVENT_DECLARE(yio_channel_websock_handshake_fail)
TRACE_EVENT_DECLARE(yio_channel_websock_handshake_complete)
TRACE_EVENT_DECLARE(yio_channel_websock_http_greeting)
TRACE_EVENT_DECLARE(yio_channel_websock_close)
TRACE_EVENT_DECLARE(yio_channel_tls_new_server)
TRACE_EVENT_DECLARE(yio_channel_tls_new_client)
TRACE_EVENT_DECLARE(yio_net_listener_callback)
TRACE_EVENT_DECLARE(yio_channel_command_new_pid)
TRACE_EVENT_DECLARE(yio_channel_file_new_fd)
TRACE_EVENT_DECLARE(yio_channel_null_new)

void trace_io_register_events(void);

// A function pointer does not convert to void * implicitly in C++, so such a caller has to cast
// func.
static inline void trace_yio_task_new(void *task, void *src, void *func, void *opaque)
{
    TRACE_EMIT(yio_task_new, "task=%p source=%p func=%p opaque=%p", task, src, func, opaque);
}

static inline void trace_yio_task_complete(void *task)
{
    TRACE_EMIT(yio_task_complete, "task=%p", task);
}

static inline void trace_yio_task_thread_start(void *task, void *worker, void *opaque)
{
    TRACE_EMIT(yio_task_thread_start, "task=%p worker=%p opaque=%p", task, worker, opaque);
}

static inline void trace_yio_task_thread_result(void *task)
{
    TRACE_EMIT(yio_task_thread_result, "task=%p", task);
}

static inline void trace_yio_channel_socket_new(void *ioc)
{
    TRACE_EMIT(yio_channel_socket_new, "ioc=%p", ioc);
}

static inline void trace_yio_channel_socket_new_fd(void *ioc, int fd)
{
    TRACE_EMIT(yio_channel_socket_new_fd, "ioc=%p fd=%d", ioc, fd);
}

// addr is printed as a pointer, not as address text, so the line identifies the object but not the
// endpoint.
static inline void trace_yio_channel_socket_connect_sync(void *ioc, void *addr)
{
    TRACE_EMIT(yio_channel_socket_connect_sync, "ioc=%p addr=%p", ioc, addr);
}

// Carries no descriptor and no reason; the ioc value is what links it to the matching connect_sync
// line.
static inline void trace_yio_channel_socket_connect_fail(void *ioc)
{
    TRACE_EMIT(yio_channel_socket_connect_fail, "ioc=%p", ioc);
}

static inline void trace_yio_channel_socket_connect_complete(void *ioc, int fd)
{
    TRACE_EMIT(yio_channel_socket_connect_complete, "ioc=%p fd=%d", ioc, fd);
}

static inline void trace_yio_channel_socket_listen_sync(void *ioc, void *addr, int num)
{
    TRACE_EMIT(yio_channel_socket_listen_sync, "ioc=%p addr=%p num=%d", ioc, addr, num);
}

static inline void trace_yio_channel_socket_listen_fail(void *ioc)
{
    TRACE_EMIT(yio_channel_socket_listen_fail, "ioc=%p", ioc);
}

static inline void trace_yio_channel_socket_listen_complete(void *ioc, int fd)
{
    TRACE_EMIT(yio_channel_socket_listen_complete, "ioc=%p fd=%d", ioc, fd);
}

// Has the same format as the fail event, so the event name is what tells an attempt from a
// failure.
static inline void trace_yio_channel_socket_accept(void *ioc)
{
    TRACE_EMIT(yio_channel_socket_accept, "ioc=%p", ioc);
}

static inline void trace_yio_channel_socket_accept_fail(void *ioc)
{
    TRACE_EMIT(yio_channel_socket_accept_fail, "ioc=%p", ioc);
}

// Ties the accepting channel to the new one: cioc is printed under the label client, and fd
// follows as a decimal number.
static inline void trace_yio_channel_socket_accept_complete(void *ioc, void *cioc, int fd)
{
    TRACE_EMIT(yio_channel_socket_accept_complete, "ioc=%p client=%p fd=%d", ioc, cioc, fd);
}

// The websocket events label their channel websock rather than ioc, so a search across layers has
// to go by pointer; master is logged here to link the two.
static inline void trace_yio_channel_websock_new_server(void *ioc, void *master)
{
    TRACE_EMIT(yio_channel_websock_new_server, "websock=%p master=%p", ioc, master);
}

static inline void trace_yio_channel_websock_handshake_start(void *ioc)
{
    TRACE_EMIT(yio_channel_websock_handshake_start, "websock=%p", ioc);
}

// status is logged as a raw signed number, with no name lookup.
static inline void trace_yio_channel_websock_handshake_pending(void *ioc, int status)
{
    TRACE_EMIT(yio_channel_websock_handshake_pending, "websock=%p status=%d", ioc, status);
}

static inline void trace_yio_channel_websock_handshake_reply(void *ioc)
{
    TRACE_EMIT(yio_channel_websock_handshake_reply, "websock=%p", ioc);
}

// msg goes to %s unchanged, so it must be a non-null, NUL-terminated string.
static inline void trace_yio_channel_websock_handshake_fail(void *ioc, const char *msg)
{
    TRACE_EMIT(yio_channel_websock_handshake_fail, "websock=%p msg=%s", ioc, msg);
}

static inline void trace_yio_channel_websock_handshake_complete(void *ioc)
{
    TRACE_EMIT(yio_channel_websock_handshake_complete, "websock=%p", ioc);
}

// greeting needs its terminating NUL too, as no length is passed with it.
static inline void trace_yio_channel_websock_http_greeting(void *ioc, const char *greeting)
{
    TRACE_EMIT(yio_channel_websock_http_greeting, "websock=%p greeting=%s", ioc, greeting);
}

static inline void trace_yio_channel_websock_close(void *ioc)
{
    TRACE_EMIT(yio_channel_websock_close, "websock=%p", ioc);
}

static inline void trace_yio_channel_tls_new_server(void *ioc, void *master, void *creds, const char *aclname)
{
    TRACE_EMIT(yio_channel_tls_new_server, "tls=%p master=%p creds=%p acltname=%s", ioc, master, creds, aclname ? aclname : "<none>");
}

static inline void trace_yio_channel_tls_new_client(void *ioc, void *master, void *creds, const char *hostname)
{
    TRACE_EMIT(yio_channel_tls_new_client, "tls=%p master=%p creds=%p hostname=%s", ioc, master, creds, hostname ? hostname : "<none>");
}

// As with trace_yio_task_new, func arrives as void * and needs a cast from C++.
static inline void trace_yio_net_listener_callback(void *listener, void *func, void *data)
{
    TRACE_EMIT(yio_net_listener_callback, "listener=%p callback=%p data=%p", listener, func, data);
}

// writefd comes before readfd in both the parameters and the format; all three numbers are int, so
// the compiler would not catch a swap.
static inline void trace_yio_channel_command_new_pid(void *ioc, int writefd, int readfd, int pid)
{
    TRACE_EMIT(yio_channel_command_new_pid, "command=%p writefd=%d readfd=%d pid=%d", ioc, writefd, readfd, pid);
}

static inline void trace_yio_channel_file_new_fd(void *ioc, int fd)
{
    TRACE_EMIT(yio_channel_file_new_fd, "file=%p fd=%d", ioc, fd);
}

static inline void trace_yio_channel_null_new(void *ioc)
{
    TRACE_EMIT(yio_channel_null_new, "null=%p", ioc);
}
