// I/O channels: one byte-stream interface over sockets, files, child
// processes, memory buffers, a sink, websockets and TLS.
//
// Results: a byte count (0 from a read is end of file), YIO_CHANNEL_ERR_BLOCK
// (-2, no error set) when the operation would block, or -1 with the error.
#pragma once

#include <glib.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "yom/object.h"

typedef struct AioContext AioContext;
typedef struct Coroutine Coroutine;
typedef void IOHandler(void *opaque);

#define TYPE_YIO_CHANNEL "yio-channel"

#define YIO_CHANNEL_ERR_BLOCK -2

#define YIO_CHANNEL_WRITE_FLAG_ZERO_COPY 0x1
#define YIO_CHANNEL_READ_FLAG_MSG_PEEK 0x1
#define YIO_CHANNEL_READ_FLAG_RELAXED_EOF 0x2

typedef enum YIOChannelFeature {
    YIO_CHANNEL_FEATURE_FD_PASS = 0,
    YIO_CHANNEL_FEATURE_SHUTDOWN = 1,
    YIO_CHANNEL_FEATURE_LISTEN = 2,
    YIO_CHANNEL_FEATURE_WRITE_ZERO_COPY = 3,
    YIO_CHANNEL_FEATURE_READ_MSG_PEEK = 4,
    YIO_CHANNEL_FEATURE_SEEKABLE = 5,
    YIO_CHANNEL_FEATURE_CONCURRENT_IO = 6,
} YIOChannelFeature;

typedef enum YIOChannelShutdown {
    YIO_CHANNEL_SHUTDOWN_READ = 1,
    YIO_CHANNEL_SHUTDOWN_WRITE = 2,
    YIO_CHANNEL_SHUTDOWN_BOTH = 3,
} YIOChannelShutdown;

typedef struct IoChannel {
    Object parent;
    unsigned int features;
    char *name;
    AioContext *read_ctx;
    Coroutine *read_coroutine;
    AioContext *write_ctx;
    Coroutine *write_coroutine;
    bool follow_coroutine_ctx;
} IoChannel;

typedef gboolean (*IoChannelFunc)(IoChannel *ioc, GIOCondition condition, gpointer data);

typedef struct IoChannelClass {
    ObjectClass parent;
    ssize_t (*io_writev)(IoChannel *ioc, const struct iovec *iov, size_t niov, int *fds, size_t nfds,
                         int flags, Error **errp);
    ssize_t (*io_readv)(IoChannel *ioc, const struct iovec *iov, size_t niov, int **fds, size_t *nfds,
                        int flags, Error **errp);
    int (*io_close)(IoChannel *ioc, Error **errp);
    GSource *(*io_create_watch)(IoChannel *ioc, GIOCondition condition);
    int (*io_set_blocking)(IoChannel *ioc, bool enabled, Error **errp);
    ssize_t (*io_pwritev)(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp);
    ssize_t (*io_preadv)(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp);
    int (*io_shutdown)(IoChannel *ioc, YIOChannelShutdown how, Error **errp);
    void (*io_set_cork)(IoChannel *ioc, bool enabled);
    void (*io_set_delay)(IoChannel *ioc, bool enabled);
    off_t (*io_seek)(IoChannel *ioc, off_t offset, int whence, Error **errp);
    void (*io_set_aio_fd_handler)(IoChannel *ioc, AioContext *read_ctx, IOHandler *io_read,
                                  AioContext *write_ctx, IOHandler *io_write, void *opaque);
    int (*io_flush)(IoChannel *ioc, Error **errp);
    int (*io_peerpid)(IoChannel *ioc, unsigned int *pid, Error **errp);
} IoChannelClass;

#define YIO_CHANNEL(obj) OBJECT_CHECK(IoChannel, (obj), TYPE_YIO_CHANNEL)
#define YIO_CHANNEL_GET_CLASS(obj) OBJECT_GET_CLASS(IoChannelClass, (obj), TYPE_YIO_CHANNEL)

bool yio_channel_has_feature(IoChannel *ioc, YIOChannelFeature feature);
void yio_channel_set_feature(IoChannel *ioc, YIOChannelFeature feature);
void yio_channel_set_name(IoChannel *ioc, const char *name);
void yio_channel_set_follow_coroutine_ctx(IoChannel *ioc, bool enabled);

ssize_t yio_channel_readv_full(IoChannel *ioc, const struct iovec *iov, size_t niov, int **fds, size_t *nfds,
                               int flags, Error **errp);
ssize_t yio_channel_writev_full(IoChannel *ioc, const struct iovec *iov, size_t niov, int *fds, size_t nfds,
                                int flags, Error **errp);
ssize_t yio_channel_readv(IoChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
ssize_t yio_channel_writev(IoChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
ssize_t yio_channel_read(IoChannel *ioc, char *buf, size_t buflen, Error **errp);
ssize_t yio_channel_write(IoChannel *ioc, const char *buf, size_t buflen, Error **errp);

int yio_channel_readv_full_all_eof(IoChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                                   size_t *nfds, int flags, Error **errp);
int yio_channel_readv_all_eof(IoChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int yio_channel_read_all_eof(IoChannel *ioc, char *buf, size_t buflen, Error **errp);
int yio_channel_readv_full_all(IoChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, Error **errp);
int yio_channel_readv_all(IoChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int yio_channel_read_all(IoChannel *ioc, char *buf, size_t buflen, Error **errp);
int yio_channel_writev_full_all(IoChannel *ioc, const struct iovec *iov, size_t niov, int *fds, size_t nfds,
                                int flags, Error **errp);
int yio_channel_writev_all(IoChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int yio_channel_write_all(IoChannel *ioc, const char *buf, size_t buflen, Error **errp);

ssize_t yio_channel_pwritev(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp);
ssize_t yio_channel_pwrite(IoChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp);
ssize_t yio_channel_preadv(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp);
ssize_t yio_channel_pread(IoChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp);
int yio_channel_pwritev_all(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp);
int yio_channel_pwrite_all(IoChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp);
int yio_channel_preadv_all_eof(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp);
int yio_channel_pread_all_eof(IoChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp);
int yio_channel_preadv_all(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp);
int yio_channel_pread_all(IoChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp);

bool yio_channel_set_blocking(IoChannel *ioc, bool enabled, Error **errp);
int yio_channel_close(IoChannel *ioc, Error **errp);
int yio_channel_shutdown(IoChannel *ioc, YIOChannelShutdown how, Error **errp);
void yio_channel_set_delay(IoChannel *ioc, bool enabled);
void yio_channel_set_cork(IoChannel *ioc, bool enabled);
off_t yio_channel_io_seek(IoChannel *ioc, off_t offset, int whence, Error **errp);
int yio_channel_flush(IoChannel *ioc, Error **errp);
int yio_channel_get_peerpid(IoChannel *ioc, unsigned int *pid, Error **errp);

GSource *yio_channel_create_watch(IoChannel *ioc, GIOCondition condition);
guint yio_channel_add_watch(IoChannel *ioc, GIOCondition condition, IoChannelFunc func, gpointer user_data,
                            GDestroyNotify notify);
guint yio_channel_add_watch_full(IoChannel *ioc, GIOCondition condition, IoChannelFunc func,
                                 gpointer user_data, GDestroyNotify notify, GMainContext *context);
GSource *yio_channel_add_watch_source(IoChannel *ioc, GIOCondition condition, IoChannelFunc func,
                                      gpointer user_data, GDestroyNotify notify, GMainContext *context);

void yio_channel_wait(IoChannel *ioc, GIOCondition condition);
void yio_channel_yield(IoChannel *ioc, GIOCondition condition);
void yio_channel_wait_cond(IoChannel *ioc, GIOCondition condition);
void yio_channel_wake_read(IoChannel *ioc);
void yio_channel_set_aio_fd_handler(IoChannel *ioc, AioContext *read_ctx, IOHandler *io_read,
                                    AioContext *write_ctx, IOHandler *io_write, void *opaque);

// Readiness sources over descriptors, for the descriptor-based channels.
GSource *yio_channel_create_fd_watch(IoChannel *ioc, int fd, GIOCondition condition);
GSource *yio_channel_create_socket_watch(IoChannel *ioc, int fd, GIOCondition condition);
GSource *yio_channel_create_fd_pair_watch(IoChannel *ioc, int fdread, int fdwrite, GIOCondition condition);
void yio_channel_util_set_aio_fd_handler(int read_fd, AioContext *read_ctx, IOHandler *io_read, int write_fd,
                                         AioContext *write_ctx, IOHandler *io_write, void *opaque);
