// userfaultfd calls.
#include "util/userfaultfd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/error.h"

static int uffd_syscall(int flags)
{
#ifdef __NR_userfaultfd
    return (int)syscall(__NR_userfaultfd, flags);
#else
    errno = ENOSYS;
    return -1;
#endif
}

int uffd_open(uint64_t features, Error **errp)
{
    int fd = uffd_syscall(O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == EPERM) {
        // Without the privilege (vm.unprivileged_userfaultfd off) the
        // kernel still hands out descriptors limited to user-mode faults.
        fd = uffd_syscall(O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY);
    }
    if (fd < 0) {
        int err = errno;
        error_setg_errno(errp, err, "userfaultfd");
        errno = err;
        return -1;
    }
    struct uffdio_api api = {};
    api.api = UFFD_API;
    api.features = features;
    if (ioctl(fd, UFFDIO_API, &api) != 0) {
        error_setg_errno(errp, errno, "UFFDIO_API");
        close(fd);
        return -1;
    }
    if ((api.features & features) != features) {
        error_setg(errp, "UFFDIO_API: missing features 0x%llx",
                   (unsigned long long)(features & ~api.features));
        close(fd);
        return -1;
    }
    return fd;
}

int uffd_register(int fd, void *addr, size_t len, uint64_t mode)
{
    struct uffdio_register reg = {};
    reg.range.start = (uintptr_t)addr;
    reg.range.len = len;
    reg.mode = mode;
    if (ioctl(fd, UFFDIO_REGISTER, &reg) != 0) {
        return -errno;
    }
    uint64_t need = 0;
    if (mode & UFFDIO_REGISTER_MODE_MISSING) {
        need |= 1ull << _UFFDIO_COPY | 1ull << _UFFDIO_ZEROPAGE;
    }
    if (mode & UFFDIO_REGISTER_MODE_WP) {
        need |= 1ull << _UFFDIO_WRITEPROTECT;
    }
    if ((reg.ioctls & need) != need) {
        uffd_unregister(fd, addr, len);
        return -ENOTSUP;
    }
    return 0;
}

int uffd_unregister(int fd, void *addr, size_t len)
{
    struct uffdio_range range = {(uintptr_t)addr, len};
    return ioctl(fd, UFFDIO_UNREGISTER, &range) == 0 ? 0 : -errno;
}

int uffd_copy_page(int fd, void *dst, const void *src, size_t len)
{
    struct uffdio_copy copy = {};
    copy.dst = (uintptr_t)dst;
    copy.src = (uintptr_t)src;
    copy.len = len;
    return ioctl(fd, UFFDIO_COPY, &copy) == 0 ? 0 : -errno;
}

int uffd_zero_page(int fd, void *dst, size_t len)
{
    struct uffdio_zeropage zero = {};
    zero.range.start = (uintptr_t)dst;
    zero.range.len = len;
    return ioctl(fd, UFFDIO_ZEROPAGE, &zero) == 0 ? 0 : -errno;
}

int uffd_write_protect(int fd, void *addr, size_t len, bool protect)
{
    struct uffdio_writeprotect wp = {};
    wp.range.start = (uintptr_t)addr;
    wp.range.len = len;
    wp.mode = protect ? UFFDIO_WRITEPROTECT_MODE_WP : 0;
    return ioctl(fd, UFFDIO_WRITEPROTECT, &wp) == 0 ? 0 : -errno;
}

int uffd_wait_fault(int fd, int wake_fd, UffdFault *fault)
{
    for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (p[1].revents) {
            return 0;
        }
        struct uffd_msg msg;
        ssize_t n = read(fd, &msg, sizeof(msg));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n != sizeof(msg) || msg.event != UFFD_EVENT_PAGEFAULT) {
            continue;
        }
        fault->address = msg.arg.pagefault.address;
        fault->write = msg.arg.pagefault.flags & UFFD_PAGEFAULT_FLAG_WRITE;
        fault->wp = msg.arg.pagefault.flags & UFFD_PAGEFAULT_FLAG_WP;
        return 1;
    }
}

int uffd_fault_loop(int fd, int wake_fd, const bool *quit, bool (*handle)(const UffdFault *fault, void *opaque),
                    void *opaque)
{
    for (;;) {
        UffdFault fault;
        int ret = uffd_wait_fault(fd, wake_fd, &fault);
        if (ret < 0) {
            return ret;
        }
        if (ret == 0) {
            uint64_t count;
            (void)!read(wake_fd, &count, sizeof(count));
            if (__atomic_load_n(quit, __ATOMIC_ACQUIRE)) {
                return 0;
            }
            continue;
        }
        if (!handle(&fault, opaque)) {
            return 0;
        }
    }
}

static bool probed;
static UffdSupport support_found;
static int probe_errno;

int uffd_probe(UffdSupport *support)
{
    if (!probed) {
        probed = true;
        Error *err = NULL;
        int fd = uffd_open(0, &err);
        if (fd < 0) {
            probe_errno = errno ? errno : ENOSYS;
            error_free(err);
        } else {
            close(fd);
            int full = uffd_syscall(O_CLOEXEC);
            support_found.user_mode_only = full < 0;
            if (full >= 0) {
                close(full);
            }
            long page = sysconf(_SC_PAGESIZE);
            void *area = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            fd = uffd_open(0, NULL);
            if (area != MAP_FAILED && fd >= 0) {
                support_found.missing = uffd_register(fd, area, page, UFFDIO_REGISTER_MODE_MISSING) == 0;
                close(fd);
            }
            fd = uffd_open(UFFD_FEATURE_PAGEFAULT_FLAG_WP, NULL);
            if (area != MAP_FAILED && fd >= 0) {
                support_found.write_protect = uffd_register(fd, area, page, UFFDIO_REGISTER_MODE_WP) == 0;
                close(fd);
            } else if (fd >= 0) {
                close(fd);
            }
            if (area != MAP_FAILED) {
                munmap(area, page);
            }
        }
    }
    if (probe_errno) {
        return -probe_errno;
    }
    *support = support_found;
    return 0;
}
