/*
 * Puts files and spawned child processes behind the channel interface. Both classes hand their
 * vectors to fd_readv and fd_writev, which turn errno values into channel results; the command
 * channel polls first when it is in non-blocking mode. A file channel owns one descriptor, a
 * command channel up to two pipe ends and the child's pid, with -1 and 0 marking what is not held.
 * Close waits for the child to finish, while finalize kills it.
 */
#include "io/channel-file.h"
#include "io/trace-events.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/channel-socket.h"
#include "util/error.h"
#include "util/sockets.h"

namespace {

// Vector read and write that continue a partly done element and stop at
// the first short transfer, in the channel's terms: YIO_CHANNEL_ERR_BLOCK
// when the descriptor would block, -1 with `failure` on an error. A write
// that moves nothing is an error.
ssize_t fd_readv(int fd, const struct iovec *iov, size_t niov, const char *failure, Error **errp)
{
    ssize_t n;
    do {
        n = readv(fd, iov, (int)niov);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return YIO_CHANNEL_ERR_BLOCK;
        }
        error_setg_errno(errp, errno, "%s", failure);
        return -1;
    }
    // Zero is passed on unchanged; for a non-empty read it means end of file.
    return n;
}

ssize_t fd_writev(int fd, const struct iovec *iov, size_t niov, const char *failure, Error **errp)
{
    ssize_t n;
    do {
        n = writev(fd, iov, (int)niov);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return YIO_CHANNEL_ERR_BLOCK;
    }
    // Also reached when n is 0, where errno has no meaning, so EIO stands in. Callers return early
    // on empty vectors, because a write of 0 bytes would otherwise end here as an error.
    error_setg_errno(errp, n < 0 ? errno : EIO, "%s", failure);
    return -1;
}

size_t total_len(const struct iovec *iov, size_t niov)
{
    size_t t = 0;
    for (size_t i = 0; i < niov; i++) {
        t += iov[i].iov_len;
    }
    return t;
}

void mark_seekable(FileChannel *fioc)
{
    // Asking for the current position moves nothing. It fails on pipes and sockets, which
    // therefore do not get the feature.
    if (lseek(fioc->fd, 0, SEEK_CUR) != (off_t)-1) {
        yio_channel_set_feature(YIO_CHANNEL(fioc), YIO_CHANNEL_FEATURE_SEEKABLE);
    }
}

// ---------------------------------------------------------------------------
// File channel

ssize_t file_readv(IoChannel *ioc, const struct iovec *iov, size_t niov, int **, size_t *, int, Error **errp)
{
    return fd_readv(YIO_CHANNEL_FILE(ioc)->fd, iov, niov, "Unable to read from file", errp);
}

ssize_t file_writev(IoChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int, Error **errp)
{
    if (total_len(iov, niov) == 0) {
        return 0;
    }
    return fd_writev(YIO_CHANNEL_FILE(ioc)->fd, iov, niov, "Unable to write to file", errp);
}

int file_close(IoChannel *ioc, Error **errp)
{
    FileChannel *fioc = YIO_CHANNEL_FILE(ioc);
    if (fioc->fd < 0) {
        return 0;
    }
    // Linux has already released the descriptor when close reports EINTR, so this counts as
    // closed. A retry could close a number that another thread has just been given.
    if (close(fioc->fd) < 0 && errno != EINTR) {
        error_setg_errno(errp, errno, "Unable to close file");
        return -1;
    }
    fioc->fd = -1;
    return 0;
}

GSource *file_create_watch(IoChannel *ioc, GIOCondition condition)
{
    return yio_channel_create_fd_watch(ioc, YIO_CHANNEL_FILE(ioc)->fd, condition);
}

int file_set_blocking(IoChannel *ioc, bool enabled, Error **errp)
{
    int fd = YIO_CHANNEL_FILE(ioc)->fd;
    int fl = fcntl(fd, F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and just
    // O_NONBLOCK is changed. Otherwise a flag such as O_APPEND would be lost.
    if (fl < 0 || fcntl(fd, F_SETFL, enabled ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK)) < 0) {
        error_setg_errno(errp, errno, "Failed to set FD nonblocking");
        return -1;
    }
    return 0;
}

off_t file_seek(IoChannel *ioc, off_t offset, int whence, Error **errp)
{
    off_t ret = lseek(YIO_CHANNEL_FILE(ioc)->fd, offset, whence);
    if (ret == (off_t)-1) {
        error_setg_errno(errp, errno, "Unable to seek to offset %lld whence %d in file", (long long)offset, whence);
        return -1;
    }
    return ret;
}

void file_set_aio_fd_handler(IoChannel *ioc, AioContext *read_ctx, IOHandler *io_read, AioContext *write_ctx,
                             IOHandler *io_write, void *opaque)
{
    int fd = YIO_CHANNEL_FILE(ioc)->fd;
    yio_channel_util_set_aio_fd_handler(fd, read_ctx, io_read, fd, write_ctx, io_write, opaque);
}

// 0 is a valid descriptor, so an object dropped before it gets one needs -1 here to keep
// file_finalize from closing standard input.
void file_init(Object *obj) { YIO_CHANNEL_FILE(obj)->fd = -1; }

void file_finalize(Object *obj)
{
    FileChannel *fioc = YIO_CHANNEL_FILE(obj);
    if (fioc->fd != -1) {
        close(fioc->fd);
        fioc->fd = -1;
    }
}

void file_class_init(ObjectClass *klass, void *)
{
    IoChannelClass *k = (IoChannelClass *)klass;
    k->io_writev = file_writev;
    k->io_readv = file_readv;
    k->io_close = file_close;
    k->io_create_watch = file_create_watch;
    k->io_set_blocking = file_set_blocking;
    k->io_seek = file_seek;
    k->io_set_aio_fd_handler = file_set_aio_fd_handler;
}

// ---------------------------------------------------------------------------
// Command channel

bool fd_ready(int fd, short events)
{
    struct pollfd p = {fd, events, 0};
    int r;
    do {
        // Timeout 0 samples the state without waiting. poll reports hang-up and error even when
        // they are not requested, so a pipe at end of file counts as ready and the read gets its
        // 0.
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    // A failing poll lets the transfer go ahead and report the real error.
    return r != 0;
}

ssize_t command_readv(IoChannel *ioc, const struct iovec *iov, size_t niov, int **, size_t *, int, Error **errp)
{
    CommandChannel *cioc = YIO_CHANNEL_COMMAND(ioc);
    // Non-blocking mode is a flag in the channel, set by command_set_blocking; the descriptor's
    // own O_NONBLOCK is not touched. The poll is therefore what produces the would-block result
    // here.
    if (!cioc->blocking && !fd_ready(cioc->readfd, POLLIN)) {
        return YIO_CHANNEL_ERR_BLOCK;
    }
    return fd_readv(cioc->readfd, iov, niov, "Unable to read from command", errp);
}

ssize_t command_writev(IoChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int, Error **errp)
{
    CommandChannel *cioc = YIO_CHANNEL_COMMAND(ioc);
    if (total_len(iov, niov) == 0) {
        return 0;
    }
    if (!cioc->blocking && !fd_ready(cioc->writefd, POLLOUT)) {
        return YIO_CHANNEL_ERR_BLOCK;
    }
    return fd_writev(cioc->writefd, iov, niov, "Unable to write to command", errp);
}

int command_close_fds(CommandChannel *cioc)
{
    int err = 0;
    if (cioc->readfd != -1 && close(cioc->readfd) < 0) {
        err = errno;
    }
    // Both fields may hold the same descriptor, which must be closed once. They are reset after
    // this test because it compares the old values.
    if (cioc->writefd != -1 && cioc->writefd != cioc->readfd && close(cioc->writefd) < 0) {
        err = errno;
    }
    cioc->readfd = cioc->writefd = -1;
    return err;
}

int command_close(IoChannel *ioc, Error **errp)
{
    CommandChannel *cioc = YIO_CHANNEL_COMMAND(ioc);
    // The pipes have to go before the wait below. In the reverse order, a child that reads until
    // end of file and this process would wait for each other.
    int err = command_close_fds(cioc);
    if (cioc->pid > 0) {
        // The child sees end of file on its input and is expected to exit.
        int status;
        while (waitpid(cioc->pid, &status, 0) < 0 && errno == EINTR) {
        }
        cioc->pid = 0;
    }
    // Reported after the wait, so that a failed close does not leave the child behind as a zombie.
    if (err) {
        error_setg_errno(errp, err, "Unable to close command");
        return -1;
    }
    return 0;
}

GSource *command_create_watch(IoChannel *ioc, GIOCondition condition)
{
    CommandChannel *cioc = YIO_CHANNEL_COMMAND(ioc);
    return yio_channel_create_fd_pair_watch(ioc, cioc->readfd, cioc->writefd, condition);
}

int command_set_blocking(IoChannel *ioc, bool enabled, Error **)
{
    YIO_CHANNEL_COMMAND(ioc)->blocking = enabled;
    return 0;
}

void command_set_aio_fd_handler(IoChannel *ioc, AioContext *read_ctx, IOHandler *io_read, AioContext *write_ctx,
                                IOHandler *io_write, void *opaque)
{
    CommandChannel *cioc = YIO_CHANNEL_COMMAND(ioc);
    yio_channel_util_set_aio_fd_handler(cioc->readfd, read_ctx, io_read, cioc->writefd, write_ctx, io_write, opaque);
}

void command_init(Object *obj)
{
    CommandChannel *cioc = YIO_CHANNEL_COMMAND(obj);
    cioc->readfd = cioc->writefd = -1;
    cioc->pid = 0;
}

void command_finalize(Object *obj)
{
    CommandChannel *cioc = YIO_CHANNEL_COMMAND(obj);
    command_close_fds(cioc);
    // Dropping the last reference must not hang on a child that ignores end of file, hence the
    // kill before the wait. After command_close the pid is 0 and the block is skipped, so a pid
    // that the system has since reused is not signalled.
    if (cioc->pid > 0) {
        // Our own child, known by the pid the spawn returned.
        kill(cioc->pid, SIGKILL);
        int status;
        while (waitpid(cioc->pid, &status, 0) < 0 && errno == EINTR) {
        }
        g_spawn_close_pid(cioc->pid);
        cioc->pid = 0;
    }
}

void command_class_init(ObjectClass *klass, void *)
{
    IoChannelClass *k = (IoChannelClass *)klass;
    k->io_writev = command_writev;
    k->io_readv = command_readv;
    k->io_close = command_close;
    k->io_create_watch = command_create_watch;
    k->io_set_blocking = command_set_blocking;
    k->io_set_aio_fd_handler = command_set_aio_fd_handler;
}

const TypeDescriptor file_types[] = {
    {
        .name = TYPE_YIO_CHANNEL_FILE,
        .parent = TYPE_YIO_CHANNEL,
        .instance_size = sizeof(FileChannel),
        .instance_init = file_init,
        .instance_finalize = file_finalize,
        .class_size = sizeof(IoChannelClass),
        .class_init = file_class_init,
    },
    {
        .name = TYPE_YIO_CHANNEL_COMMAND,
        .parent = TYPE_YIO_CHANNEL,
        .instance_size = sizeof(CommandChannel),
        .instance_init = command_init,
        .instance_finalize = command_finalize,
        .class_size = sizeof(IoChannelClass),
        .class_init = command_class_init,
    },
};

}  // namespace

DEFINE_TYPES(file_types)

FileChannel *yio_channel_file_new_fd(int fd)
{
    FileChannel *fioc = YIO_CHANNEL_FILE(object_new(TYPE_YIO_CHANNEL_FILE));
    // From here on the channel owns fd and closes it on close or finalize.
    fioc->fd = fd;
    mark_seekable(fioc);
    trace_yio_channel_file_new_fd(fioc, fd);
    return fioc;
}

FileChannel *yio_channel_file_new_dupfd(int fd, Error **errp)
{
    // Sets close-on-exec in the same call, so a fork and exec in another thread cannot inherit the
    // duplicate. The channel owns just the duplicate; fd stays with the caller.
    int newfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (newfd < 0) {
        error_setg_errno(errp, errno, "Could not dup FD %d", fd);
        return nullptr;
    }
    return yio_channel_file_new_fd(newfd);
}

FileChannel *yio_channel_file_new_path(const char *path, int flags, mode_t mode, Error **errp)
{
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Could not %s '%s'", (flags & O_CREAT) ? "create" : "open", path);
        return nullptr;
    }
    return yio_channel_file_new_fd(fd);
}

IoChannel *yio_channel_new_fd(int fd, Error **errp)
{
    // On success the channel owns fd, whichever class is chosen. On a null return, which can come
    // from the socket branch, fd is still open and still the caller's.
    if (fd_is_socket(fd)) {
        SocketChannel *s = yio_channel_socket_new_fd(fd, errp);
        return s ? YIO_CHANNEL(s) : nullptr;
    }
    return YIO_CHANNEL(yio_channel_file_new_fd(fd));
}

namespace {

// In the child before exec: its own process group, and killed with its
// parent (unless the parent is already gone).
void command_child_setup(gpointer user_data)
{
    pid_t parent = (pid_t)GPOINTER_TO_INT(user_data);
    // Keeps signals sent to the parent's process group, such as a terminal interrupt, from
    // reaching the child.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that exits after the prctl call; this test covers one that
    // was gone before it, when the child already has a new parent. It relies on being a direct
    // child, which G_SPAWN_DO_NOT_REAP_CHILD ensures: without that flag GLib forks through an
    // intermediate process.
    if (getppid() != parent) {
        _exit(1);
    }
}

}  // namespace

CommandChannel *yio_channel_command_new_spawn(const char *const argv[], int flags, Error **errp)
{
    int accmode = flags & O_ACCMODE;
    // The flags describe the caller's side. O_RDONLY means the caller just reads, so the child's
    // input is /dev/null and its output gets a pipe. O_WRONLY is the mirror case, and O_RDWR makes
    // both pipes.
    bool stdinnull = accmode == O_RDONLY;
    bool stdoutnull = accmode == O_WRONLY;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the waitpid calls in close and finalize. PATH
    // is not searched, so argv[0] has to name the program's file.
    GSpawnFlags gflags = (GSpawnFlags)(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES |
                                       (stdoutnull ? G_SPAWN_STDOUT_TO_DEV_NULL : 0) |
                                       (stdinnull ? G_SPAWN_STDIN_FROM_DEV_NULL : 0));
    GPid pid;
    gint in_fd = -1, out_fd = -1;
    GError *gerr = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, (char **)argv, nullptr, gflags, command_child_setup,
                                  GINT_TO_POINTER(getpid()), &pid,
                                  stdinnull ? nullptr : &in_fd, stdoutnull ? nullptr : &out_fd, nullptr, &gerr)) {
        error_setg(errp, "%s", gerr->message);
        g_error_free(gerr);
        return nullptr;
    }
    CommandChannel *cioc = YIO_CHANNEL_COMMAND(object_new(TYPE_YIO_CHANNEL_COMMAND));
    // The sides swap here: the child's output is what the channel reads, and its input is what the
    // channel writes. A side joined to /dev/null stays -1.
    cioc->readfd = out_fd;
    cioc->writefd = in_fd;
    cioc->pid = pid;
    trace_yio_channel_command_new_pid(cioc, in_fd, out_fd, pid);
    return cioc;
}
