// io_uring submissions and completions of the file protocol (see
// file-uring.h).
#include "block/file-uring.h"

#include <assert.h>
#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <glib.h>
#include <liburing.h>

#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/thread.h"

enum { FILE_URING_ENTRIES = 128 };

struct FileUring {
    struct io_uring ring;
    int efd;           // signalled by the kernel for every completion
    AioContext *ctx;   // where the descriptor handler runs, or null
    YavoMutex lock;    // the rings are shared by submitters of all threads
    unsigned in_flight;
};

typedef struct FileUringReq {
    Coroutine *co;
    int64_t ret;
    bool done;
} FileUringReq;

FileUring *file_uring_new(Error **errp)
{
    FileUring *u = g_new0(FileUring, 1);
    int ret = io_uring_queue_init(FILE_URING_ENTRIES, &u->ring, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not initialize AIO");
        g_free(u);
        return nullptr;
    }
    u->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (u->efd < 0) {
        error_setg_errno(errp, errno, "Could not initialize AIO");
        io_uring_queue_exit(&u->ring);
        g_free(u);
        return nullptr;
    }
    ret = io_uring_register_eventfd(&u->ring, u->efd);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not enable AIO");
        close(u->efd);
        io_uring_queue_exit(&u->ring);
        g_free(u);
        return nullptr;
    }
    yavo_mutex_init(&u->lock);
    return u;
}

// Collects every completion the kernel has posted and wakes the
// coroutines outside the lock.
static void file_uring_completed(void *opaque)
{
    FileUring *u = (FileUring *)opaque;
    uint64_t count;
    while (read(u->efd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
    GSList *done = nullptr;
    yavo_mutex_lock(&u->lock);
    struct io_uring_cqe *cqe;
    while (io_uring_peek_cqe(&u->ring, &cqe) == 0) {
        FileUringReq *req = (FileUringReq *)io_uring_cqe_get_data(cqe);
        req->ret = cqe->res;
        io_uring_cqe_seen(&u->ring, cqe);
        u->in_flight--;
        done = g_slist_prepend(done, req);
    }
    yavo_mutex_unlock(&u->lock);
    done = g_slist_reverse(done);
    for (GSList *l = done; l; l = l->next) {
        FileUringReq *req = (FileUringReq *)l->data;
        req->done = true;
        aio_co_wake(req->co);
    }
    g_slist_free(done);
}

// The handler list of a context is changed by the thread that runs it, so
// that its loop never sees a handler half added or removed.
static void file_uring_set_handler(AioContext *ctx, FileUring *u, bool on)
{
    if (on) {
        aio_set_fd_handler(ctx, u->efd, file_uring_completed, nullptr, nullptr, nullptr, u);
    } else {
        aio_set_fd_handler(ctx, u->efd, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

typedef struct FileUringHandlerChange {
    AioContext *ctx;
    FileUring *u;
    bool on;
} FileUringHandlerChange;

static void file_uring_set_handler_bh(void *opaque)
{
    FileUringHandlerChange *c = (FileUringHandlerChange *)opaque;
    file_uring_set_handler(c->ctx, c->u, c->on);
}

static void file_uring_set_handler_in(AioContext *ctx, FileUring *u, bool on)
{
    if (aio_context_in_home_thread(ctx)) {
        file_uring_set_handler(ctx, u, on);
    } else {
        FileUringHandlerChange c = {ctx, u, on};
        aio_wait_bh_oneshot(ctx, file_uring_set_handler_bh, &c);
    }
}

void file_uring_attach(FileUring *u, AioContext *ctx)
{
    assert(!u->ctx);
    u->ctx = ctx;
    file_uring_set_handler_in(ctx, u, true);
}

void file_uring_detach(FileUring *u)
{
    if (u->ctx) {
        file_uring_set_handler_in(u->ctx, u, false);
        u->ctx = nullptr;
    }
}

void file_uring_free(FileUring *u)
{
    if (!u) {
        return;
    }
    assert(!u->ctx && !u->in_flight);
    io_uring_unregister_eventfd(&u->ring);
    close(u->efd);
    io_uring_queue_exit(&u->ring);
    yavo_mutex_destroy(&u->lock);
    g_free(u);
}

int64_t file_uring_co_rw(FileUring *u, int fd, int64_t offset, struct iovec *iov, int niov,
                         bool write)
{
    FileUringReq req = {yavo_coroutine_self(), 0, false};
    yavo_mutex_lock(&u->lock);
    // At most one ring of requests in flight: the completion queue (twice
    // the ring) can then never overflow and every submission is taken at
    // once, so a free slot is always there.
    struct io_uring_sqe *sqe =
        u->in_flight < FILE_URING_ENTRIES ? io_uring_get_sqe(&u->ring) : nullptr;
    if (!sqe) {
        yavo_mutex_unlock(&u->lock);
        return -EAGAIN;
    }
    if (write) {
        io_uring_prep_writev(sqe, fd, iov, niov, offset);
    } else {
        io_uring_prep_readv(sqe, fd, iov, niov, offset);
    }
    io_uring_sqe_set_data(sqe, &req);
    // Once in the ring the entry belongs to the kernel: the request must
    // stay here until it completes.
    int ret;
    do {
        ret = io_uring_submit(&u->ring);
    } while (ret == -EINTR || ret == -EAGAIN);
    if (ret < 0) {
        error_report("io_uring submission failed: %s", strerror(-ret));
        abort();
    }
    u->in_flight++;
    yavo_mutex_unlock(&u->lock);
    while (!req.done) {
        yavo_coroutine_yield();
    }
    return req.ret;
}
