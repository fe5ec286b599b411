// userfaultfd: a descriptor on which the kernel reports faults on
// registered memory (pages missing, or writes to write-protected pages),
// and the calls that resolve them.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;

// What the running kernel offers for anonymous memory.
typedef struct UffdSupport {
    bool missing;        // missing-page faults, pages placed by copy or zero fill
    bool write_protect;  // write-protect faults on anonymous memory
    bool user_mode_only; // only faults of user-mode accesses are reported
} UffdSupport;

// Probes the kernel once with UFFDIO_API and trial registrations; the
// answer is kept. 0, or -errno when the kernel has no userfaultfd at all
// (-ENOSYS) or refuses it to this process.
int uffd_probe(UffdSupport *support);

// A non-blocking descriptor with the given UFFD_FEATURE_* bits, -1 with
// errp. Unprivileged processes get one for user-mode faults only.
int uffd_open(uint64_t features, Error **errp);

// Registers [addr, addr + len) with UFFDIO_REGISTER_MODE_* bits; 0 or -errno.
int uffd_register(int fd, void *addr, size_t len, uint64_t mode);
int uffd_unregister(int fd, void *addr, size_t len);

// Places a page where one is missing: 0, -EEXIST when a page is there
// already, or another -errno.
int uffd_copy_page(int fd, void *dst, const void *src, size_t len);
int uffd_zero_page(int fd, void *dst, size_t len);

// Sets or clears write protection of a range (waking the writers that
// wait on it when cleared); 0 or -errno.
int uffd_write_protect(int fd, void *addr, size_t len, bool protect);

// One fault read from the descriptor.
typedef struct UffdFault {
    uint64_t address;  // the faulting address
    bool write;        // a write access
    bool wp;           // a write to a write-protected page
} UffdFault;

// Waits until a fault arrives or WAKE_FD (an eventfd) becomes readable.
// 1 with *fault filled, 0 when woken, -errno on failure.
int uffd_wait_fault(int fd, int wake_fd, UffdFault *fault);

// The loop of a fault thread: HANDLE gets every fault (false from it ends
// the loop); a wake-up through WAKE_FD ends it once *QUIT is set. 0 when
// it ended so, -errno when reading failed.
int uffd_fault_loop(int fd, int wake_fd, const bool *quit, bool (*handle)(const UffdFault *fault, void *opaque),
                    void *opaque);
