// Executable directory, relocated install paths and the host file, socket
// and memory-protection wrappers.
#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include "util/cutils.h"

// ---------------------------------------------------------------------------
// Executable directory

static char exec_dir[PATH_MAX];

// Caches the executable's directory once; later calls return early when exec_dir is already set.
// It has to run before get_relocated_path, which asserts that the directory is known. argv0 is not
// needed because /proc/self/exe names the running binary.
void yavo_init_exec_dir(const char *argv0)
{
    (void)argv0;
    if (exec_dir[0]) {
        return;
    }
    char buf[PATH_MAX];
    // readlink does not terminate the string, so one byte is held back for the NUL written below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return;
    }
    buf[n] = '\0';
    char *slash = strrchr(buf, '/');
    if (slash) {
        *slash = '\0';
    }
    // For /opt/app/tool the cut at the last slash leaves /opt/app. An empty or unreadable
    // directory becomes ".".
    if (buf[0] && access(buf, R_OK) == 0) {
        pstrcpy(exec_dir, sizeof(exec_dir), buf);
    } else {
        pstrcpy(exec_dir, sizeof(exec_dir), ".");
    }
}

const char *yavo_get_exec_dir(void)
{
    return exec_dir;
}

// Only the bundle directory is tested, not the final path. With exec_dir /opt/app and dir
// /usr/share/x the result is /opt/app/yavo-bundle/usr/share/x; without a readable bundle it is a
// copy of dir. Either way the caller owns the string and releases it with g_free.
char *get_relocated_path(const char *dir)
{
    assert(exec_dir[0]);
    char *bundle = g_strdup_printf("%s/yavo-bundle", exec_dir);
    if (access(bundle, R_OK) == 0) {
        // The install path keeps its own layout below the bundle directory.
        const char *rest = dir;
        while (*rest == '/') {
            rest++;
        }
        char *result = g_build_filename(bundle, rest, NULL);
        g_free(bundle);
        return result;
    }
    g_free(bundle);
    return g_strdup(dir);
}

// ---------------------------------------------------------------------------
// Files

__attribute__((weak)) void monitor_fdset_dup_fd_remove(int dup_fd)
{
    (void)dup_fd;
}

static int open_cloexec(const char *name, int flags, mode_t mode)
{
    int ret;
    // A signal can interrupt a blocking open, for example on a FIFO, so EINTR is retried; other
    // errors reach the caller through errno.
    do {
        ret = open(name, flags | O_CLOEXEC, mode);
    } while (ret < 0 && errno == EINTR);
    return ret;
}

int yavo_open_old(const char *name, int flags, ...)
{
    mode_t mode = 0;
    // The mode is fetched only when O_CREAT says the caller passed one, since reading an absent
    // variadic argument is undefined.
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    return open_cloexec(name, flags, mode);
}

static int yavo_open_internal(const char *name, int flags, mode_t mode, Error **errp)
{
    int ret = open_cloexec(name, flags, mode);
    if (ret < 0) {
        // Building the error message may change errno, so it is saved first and restored for
        // callers that check it.
        int saved = errno;
        error_setg_errno(errp, saved, "Could not %s '%s'", (flags & O_CREAT) ? "create" : "open",
                         name);
        errno = saved;
    }
    return ret;
}

int yavo_open(const char *name, int flags, Error **errp)
{
    // A creating open needs a mode, and this path passes 0; yavo_create is the entry that adds
    // O_CREAT.
    assert(!(flags & O_CREAT));
    return yavo_open_internal(name, flags, 0, errp);
}

int yavo_create(const char *name, int flags, mode_t mode, Error **errp)
{
    assert(!(flags & O_CREAT));
    return yavo_open_internal(name, flags | O_CREAT, mode, errp);
}

int yavo_close(int fd)
{
    // Drop the registration before closing: once closed, the number can be handed to another open
    // at once, and a late removal would hit the new descriptor.
    monitor_fdset_dup_fd_remove(fd);
    return close(fd);
}

int yavo_unlink(const char *name)
{
    // Names below /dev/fdset/ stand for passed descriptors, not directory entries, so there is
    // nothing to unlink and success is reported.
    if (g_str_has_prefix(name, "/dev/fdset/")) {
        return 0;
    }
    return unlink(name);
}

ssize_t yavo_write_full(int fd, const void *buf, size_t count)
{
    ssize_t total = 0;
    const char *p = (const char *)buf;
    // Short writes are continued: if 4 of 10 bytes go out, p moves on by 4 and 6 remain. A result
    // below count means an error stopped the loop, with errno left by write.
    while (count) {
        ssize_t ret = write(fd, p, count);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        count -= (size_t)ret;
        p += ret;
        total += ret;
    }
    return total;
}

ssize_t yavo_send_full(int s, const void *buf, size_t count)
{
    ssize_t total = 0;
    const char *p = (const char *)buf;
    while (count) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
        // could end the process.
        ssize_t ret = send(s, p, count, MSG_NOSIGNAL);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        count -= (size_t)ret;
        p += ret;
        total += ret;
    }
    return total;
}

// ---------------------------------------------------------------------------
// Sockets

int yavo_socket(int domain, int type, int protocol)
{
    // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec
    // could inherit the socket.
    return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int yavo_accept(int s, struct sockaddr *addr, unsigned int *addrlen)
{
    int ret;
    do {
        ret = accept4(s, addr, (socklen_t *)addrlen, SOCK_CLOEXEC);
    } while (ret < 0 && errno == EINTR);
    return ret;
}

int socket_init(void)
{
    return 0;
}

int socket_set_nodelay(int fd)
{
    int v = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

int socket_set_cork(int fd, int v)
{
    (void)fd;
    (void)v;
    return 0;
}

// ---------------------------------------------------------------------------
// Memory

static int yavo_mprotect__osdep(void *addr, size_t size, int prot)
{
    size_t pagesize = (size_t)sysconf(_SC_PAGESIZE);
    // The page size is a power of two, so the mask keeps the offset within a page: with 4096-byte
    // pages, 0x1800 leaves 0x800 and fails the assertion.
    assert(!((uintptr_t)addr & (pagesize - 1)));
    assert(!(size & (pagesize - 1)));
    if (mprotect(addr, size, prot)) {
        error_report("%s: mprotect failed: %s", __func__, strerror(errno));
        return -1;
    }
    return 0;
}

int yavo_mprotect_rw(void *addr, size_t size)
{
    return yavo_mprotect__osdep(addr, size, PROT_READ | PROT_WRITE);
}

int yavo_mprotect_rwx(void *addr, size_t size)
{
    return yavo_mprotect__osdep(addr, size, PROT_READ | PROT_WRITE | PROT_EXEC);
}

int yavo_mprotect_none(void *addr, size_t size)
{
    return yavo_mprotect__osdep(addr, size, PROT_NONE);
}

// Advice values are the host's MADV_* constants.
int yavo_madvise(void *addr, size_t len, int advice)
{
    // An advice of -1 is refused before the system call, with the same -1 and errno convention as
    // madvise itself.
    if (advice == -1) {
        errno = EINVAL;
        return -1;
    }
    return madvise(addr, len, advice);
}

// Direct cache mode opens files with O_DIRECT, which this host supports.
bool yavo_has_direct_io(void)
{
    return true;
}

int yavo_fdatasync(int fd)
{
    return fdatasync(fd);
}
