// Reads and writes of the file protocol submitted to the kernel through
// io_uring ("aio=native" and "aio=io_uring"): requests go from the
// submitting coroutine straight into the ring; a descriptor handler in the
// event-loop context the ring was attached to collects the completions and
// wakes each coroutine in its own context.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

typedef struct AioContext AioContext;
typedef struct Error Error;
typedef struct FileUring FileUring;

// A new ring, or null with "Could not initialize AIO" and the reason when
// the kernel refuses io_uring.
FileUring *file_uring_new(Error **errp);
void file_uring_attach(FileUring *u, AioContext *ctx);
void file_uring_detach(FileUring *u);
// Frees a detached ring with no request in flight.
void file_uring_free(FileUring *u);
// In a coroutine: one positioned read (write false) or write of the
// vector; the number of bytes moved or a negative error number.
int64_t file_uring_co_rw(FileUring *u, int fd, int64_t offset, struct iovec *iov, int niov,
                         bool write);
