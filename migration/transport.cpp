// Channels of the "exec:" and "fd:" migration addresses.
#include "migration/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/channel-socket.h"
#include "util/error.h"
#include "util/thread.h"

// Waits for the command so that it leaves no zombie behind.
static void *reap_child(void *opaque)
{
    // The pid travels inside the thread argument pointer itself, so nothing has to be allocated or
    // freed.
    pid_t pid = (pid_t)(intptr_t)opaque;
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
    return NULL;
}

IoChannel *migration_exec_channel(const char *command, const char *name, Error **errp)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        error_setg_errno(errp, errno, "Unable to create socket pair");
        return NULL;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error_setg_errno(errp, errno, "Unable to fork");
        close(sv[0]);
        close(sv[1]);
        return NULL;
    }
    if (pid == 0) {
        // The child: the command reads and writes the migration stream.
        signal(SIGPIPE, SIG_DFL);
        // Copies made by dup2 do not carry the close-on-exec flag of sv[1], so they stay open
        // across execl.
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        // Closes every descriptor from 3 up, including the child's copy of sv[0]; holding that
        // copy would keep the parent's end open from inside the command.
        syscall(SYS_close_range, 3, ~0U, 0);
        execl("/bin/sh", "sh", "-c", command, (char *)NULL);
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held this end open, reading sv[0] would not reach end of file after the
    // command exits.
    close(sv[1]);
    YavoThread reaper;
    yavo_thread_create(&reaper, "mig/exec-reap", reap_child, (void *)(intptr_t)pid, YAVO_THREAD_DETACHED);
    SocketChannel *sioc = yio_channel_socket_new_fd(sv[0], errp);
    if (!sioc) {
        close(sv[0]);
        return NULL;
    }
    yio_channel_set_name(&sioc->parent, name);
    return &sioc->parent;
}

IoChannel *migration_fd_channel(int fd, const char *name, Error **errp)
{
    struct stat st;
    int type = 0;
    socklen_t len = sizeof(type);
    bool is_socket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
    if (!is_socket && (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode))) {
        error_setg(errp, "fd: migration to a file is not supported. Use file: instead.");
        // The descriptor is closed on each failure path here, so the caller must not close it
        // again after NULL.
        close(fd);
        return NULL;
    }
    IoChannel *ioc = yio_channel_new_fd(fd, errp);
    if (!ioc) {
        close(fd);
        return NULL;
    }
    yio_channel_set_name(ioc, name);
    return ioc;
}
