// Host services on Linux.

#include "util/oslib-posix.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "util/error.h"

// Wraps Linux calls for descriptors, anonymous memory, files and terminals behind small functions
// that mostly report failure by return value, with details in errno or an Error. The cache line
// variables are the state shared here; they start at 64 bytes and log 6, and a constructor
// replaces them with the host's values before main runs. Memory from yavo_anon_ram_alloc may be
// touched in advance by yavo_prealloc_mem and goes back through yavo_anon_ram_free with the same
// size.
int yavo_icache_linesize = 64;
int yavo_dcache_linesize = 64;
int yavo_icache_linesize_log = 6;
int yavo_dcache_linesize_log = 6;

int socket_error(void)
{
    // Read this right after the failing call, since a later library call may overwrite errno.
    return errno;
}

bool yavo_set_blocking(int fd, bool block, Error **errp)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        // Only O_NONBLOCK changes; the other status flags just read are written back as they were.
        flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        if (fcntl(fd, F_SETFL, flags) == 0) {
            return true;
        }
    }
    // Reached when either fcntl call fails, so errno belongs to whichever one it was.
    error_setg_errno(errp, errno, "Can't set file descriptor %d %s", fd,
                     block ? "blocking" : "non-blocking");
    return false;
}

int socket_set_fast_reuse(int fd)
{
    // On Linux SO_REUSEADDR only allows rebinding over connections in
    // TIME_WAIT; it never lets two live listeners share an address.
    int v = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v));
}

int yavo_socketpair(int domain, int type, int protocol, int sv[2])
{
    if (!sv) {
        g_critical("%s: assertion 'sv != NULL' failed", __func__);
        errno = EINVAL;
        return -1;
    }
    return socketpair(domain, type | SOCK_CLOEXEC, protocol, sv);
}

void *yavo_anon_ram_alloc(size_t size, uint64_t *alignment, bool shared, bool noreserve)
{
    long page = sysconf(_SC_PAGESIZE);
    int flags = (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS;
    if (noreserve) {
        // Without a swap reservation a large mapping can succeed now and run short of memory
        // later, when its pages are first touched.
        flags |= MAP_NORESERVE;
    }
    void *ptr = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (ptr == MAP_FAILED) {
        // MAP_FAILED is not a null pointer; translating it lets callers test for null and lets
        // yavo_anon_ram_free ignore a failed allocation.
        return nullptr;
    }
    if (alignment) {
        *alignment = (uint64_t)page;
    }
    return ptr;
}

void yavo_anon_ram_free(void *ptr, size_t size)
{
    if (ptr) {
        munmap(ptr, size);
    }
}

bool yavo_prealloc_mem(int fd, char *area, size_t sz, int max_threads, void *tc, bool async,
                       Error **errp)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Rounds up so that a partial last page is touched too: 4097 bytes with 4096-byte pages give
    // 2.
    size_t pages = (sz + page - 1) / page;
    for (size_t i = 0; i < pages; i++) {
        // A volatile write faults the page in without changing its data.
        volatile char *p = area + i * page;
        *p = *p;
    }
    return true;
}

bool yavo_finish_async_prealloc_mem(Error **errp)
{
    return true;
}

size_t yavo_get_host_physmem(void)
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for an unknown value, which would become a huge size_t; 0 means unknown
    // instead.
    if (pages <= 0 || page <= 0) {
        return 0;
    }
    return (size_t)pages * (size_t)page;
}

int yavo_msync(void *addr, size_t length, int fd)
{
    // Flush the whole file: the mapped range may not be page-aligned.
    return fsync(fd);
}

int yavo_ftruncate64(int fd, int64_t length)
{
    // ftruncate leaves the file position alone.
    return ftruncate(fd, (off_t)length) == 0 ? 0 : -1;
}

bool yavo_write_pidfile(const char *path, Error **errp)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Failed to create PID file");
        return false;
    }
    char buf[32];
    int len = snprintf(buf, sizeof(buf), "%lld\n", (long long)getpid());
    // Truncate so that a longer previous content leaves no stale digits.
    if (ftruncate(fd, 0) < 0 || pwrite(fd, buf, len, 0) != len) {
        error_setg_errno(errp, errno, "Failed to write PID file");
        // The error is recorded before close, which may change errno.
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

char *yavo_get_local_state_dir(void)
{
    const char *const *data_dirs = g_get_system_data_dirs();
    assert(data_dirs && data_dirs[0]);
    // GLib owns the array and its strings, so the caller gets a copy to release with g_free.
    return g_strdup(data_dirs[0]);
}

void yavo_set_tty_echo(int fd, bool echo)
{
    struct termios tty;
    if (tcgetattr(fd, &tty) != 0) {
        return;
    }
    if (echo) {
        tty.c_lflag |= ECHO | ECHONL | ICANON | IEXTEN;
    } else {
        // Clearing ICANON as well makes input available without waiting for a newline.
        tty.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN);
    }
    tcsetattr(fd, TCSANOW, &tty);
}

void yavo_set_cloexec(int fd)
{
    int f = fcntl(fd, F_GETFD);
    if (f >= 0) {
        fcntl(fd, F_SETFD, f | FD_CLOEXEC);
    }
}

void yavo_clear_cloexec(int fd)
{
    int f = fcntl(fd, F_GETFD);
    if (f >= 0) {
        fcntl(fd, F_SETFD, f & ~FD_CLOEXEC);
    }
}

__attribute__((constructor)) static void init_cache_info(void)
{
    long isize = sysconf(_SC_LEVEL1_ICACHE_LINESIZE);
    long dsize = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    // Either size may be reported as 0 or -1. A missing one borrows the other, so 0 and 128 become
    // 128 and 128; if both are missing, 64 is used.
    if (isize <= 0) {
        isize = dsize;
    }
    if (dsize <= 0) {
        dsize = isize;
    }
    if (isize <= 0) {
        isize = dsize = 64;
    }
    // Counting trailing zeros gives the logarithm only for a power of two: 64 has 6 trailing
    // zeros, and 1 << 6 is 64.
    assert((isize & (isize - 1)) == 0);
    assert((dsize & (dsize - 1)) == 0);
    yavo_icache_linesize = (int)isize;
    yavo_dcache_linesize = (int)dsize;
    yavo_icache_linesize_log = __builtin_ctzl((unsigned long)isize);
    yavo_dcache_linesize_log = __builtin_ctzl((unsigned long)dsize);
}
