// The "file" and "host_device" protocols: a host file or block device,
// read and written with pread/pwrite on the worker pool, or through
// io_uring with "aio" set to "native" or "io_uring".
#include "block/block_int.h"
#include "block/file-uring.h"
#include "block/filename.h"
#include "block/img-create.h"
#include "block/node-context.h"
#include "block/options.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <glib.h>

#include "util/error.h"
#include "util/main-loop.h"
#include "util/memalign.h"
#include "util/thread-pool.h"
#include "yobject/yobject.h"

typedef struct FileState {
    int fd;
    bool is_device;
    bool direct;
    bool nowait_ok;  // the file system takes RWF_NOWAIT reads
    bool have_reopen_fd;
    int reopen_fd;   // opened by a reopen being decided
    bool reopen_direct;  // its cache mode
    FileUring *uring;  // "aio" native or io_uring, else null
    // Buffered writes to one file enter the page cache one at a time in
    // the kernel (the file's own lock): with many on the worker pool at
    // once the threads only spin on that lock, and on a busy host the
    // holder is preempted while the others spin. At most
    // FILE_BUFFERED_WRITERS are on the pool; the rest wait in write_queue.
    int pool_writes;
    CoQueue write_queue;
} FileState;

enum { FILE_BUFFERED_WRITERS = 2 };

// Reads from this size on that their caller marked BDRV_REQ_PREFER_POOL go
// to the worker pool even when the page cache holds their data: copying
// them in the event loop would serialise the reads of all its requests.
enum { FILE_POOL_READ_MIN = 64 * 1024 };

typedef struct FileReq {
    int fd;
    int type;  // 0 read, 1 write, 2 flush, 3 zero (fallocate), 4 discard
    int64_t offset;
    int64_t bytes;
    struct iovec *iov;
    int niov;
} FileReq;

static int file_worker(void *opaque)
{
    FileReq *r = (FileReq *)opaque;
    switch (r->type) {
    case 2:
        return fdatasync(r->fd) < 0 ? -errno : 0;
    case 3:
#ifdef FALLOC_FL_ZERO_RANGE
        if (fallocate(r->fd, FALLOC_FL_ZERO_RANGE, r->offset, r->bytes) == 0) {
            return 0;
        }
#endif
        return -ENOTSUP;
    case 4:
        if (fallocate(r->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r->offset, r->bytes) ==
            0) {
            return 0;
        }
        return -ENOTSUP;
    default:
        break;
    }
    // Reads and writes: the whole vector in one call; after a short
    // transfer the rest goes element by element.
    struct iovec *iov = r->iov;
    int niov = r->niov;
    int64_t off = r->offset;
    size_t skip = 0;  // bytes of iov[0] already moved
    while (niov > 0 && skip == 0 && niov <= IOV_MAX) {
        ssize_t n = r->type == 0 ? preadv(r->fd, iov, niov, off) : pwritev(r->fd, iov, niov, off);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n == 0) {
            break;
        }
        off += n;
        while (niov > 0 && (size_t)n >= iov->iov_len) {
            n -= (ssize_t)iov->iov_len;
            iov++;
            niov--;
        }
        skip = (size_t)n;
    }
    for (int i = 0; i < niov; i++) {
        char *base = (char *)iov[i].iov_base + skip;
        size_t left = iov[i].iov_len - skip;
        skip = 0;
        while (left > 0) {
            ssize_t n = r->type == 0 ? pread(r->fd, base, left, off) : pwrite(r->fd, base, left, off);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -errno;
            }
            if (n == 0) {
                if (r->type == 1) {
                    return -ENOSPC;
                }
                memset(base, 0, left);
                n = left;
            }
            base += n;
            left -= n;
            off += n;
        }
    }
    return 0;
}

// A read or write: through the ring when the node has one (what it did
// not move, a short transfer or a full ring, goes to the worker pool),
// else on the worker pool.
static int file_submit_rw(FileState *s, FileReq *r)
{
    if (s->uring && (r->type == 0 || r->type == 1)) {
        int64_t n = file_uring_co_rw(s->uring, r->fd, r->offset, r->iov, r->niov, r->type == 1);
        if (n == r->bytes) {
            return 0;
        }
        if (n < 0 && n != -EAGAIN && n != -EINTR) {
            return (int)n;
        }
        if (n > 0) {
            YAVOIOVector all, rest;
            yavo_iovec_init_external(&all, r->iov, r->niov);
            yavo_iovec_init_slice(&rest, &all, n, r->bytes - n);
            FileReq tail = {r->fd, r->type, r->offset + n, r->bytes - n, rest.iov, rest.niov};
            int ret = thread_pool_submit_co(file_worker, &tail);
            yavo_iovec_destroy(&rest);
            return ret;
        }
    }
    return thread_pool_submit_co(file_worker, r);
}

static bool iov_is_aligned(YAVOIOVector *yiov, size_t align)
{
    for (int i = 0; i < yiov->niov; i++) {
        if ((uintptr_t)yiov->iov[i].iov_base % align || yiov->iov[i].iov_len % align) {
            return false;
        }
    }
    return true;
}

static int file_rw(BlockDriverState *bs, int type, int64_t offset, int64_t bytes,
                   YAVOIOVector *yiov)
{
    FileState *s = (FileState *)bs->opaque;
    FileReq r = {s->fd, type, offset, bytes, yiov->iov, yiov->niov};
    if (s->direct && !iov_is_aligned(yiov, bs->bl.min_mem_alignment)) {
        void *buf = yavo_try_memalign(bs->bl.min_mem_alignment, bytes);
        if (!buf) {
            return -ENOMEM;
        }
        struct iovec one = {buf, (size_t)bytes};
        if (type == 1) {
            yavo_iovec_to_buf(yiov, 0, buf, bytes);
        }
        r.iov = &one;
        r.niov = 1;
        int ret = file_submit_rw(s, &r);
        if (ret >= 0 && type == 0) {
            yavo_iovec_from_buf(yiov, 0, buf, bytes);
        }
        yavo_vfree(buf);
        return ret;
    }
    return file_submit_rw(s, &r);
}

static int file_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                          BdrvRequestFlags flags)
{
    FileState *s = (FileState *)bs->opaque;
    bool to_pool = (flags & BDRV_REQ_PREFER_POOL) && bytes >= FILE_POOL_READ_MIN;
    if (!s->direct && s->nowait_ok && !s->uring && !to_pool) {
        // Data already in the page cache is copied here at once; the call
        // never waits for the device (RWF_NOWAIT), so the event loop is never
        // held up. Whatever it did not return goes to the worker pool.
        ssize_t n = preadv2(s->fd, yiov->iov, yiov->niov, offset, RWF_NOWAIT);
        if (n == bytes) {
            return 0;
        }
        if (n < 0 && errno == EOPNOTSUPP) {
            s->nowait_ok = false;
        }
        if (n > 0) {
            YAVOIOVector rest;
            yavo_iovec_init_slice(&rest, yiov, n, bytes - n);
            int ret = file_rw(bs, 0, offset + n, bytes - n, &rest);
            yavo_iovec_destroy(&rest);
            return ret;
        }
    }
    return file_rw(bs, 0, offset, bytes, yiov);
}

static int file_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                           YAVOIOVector *yiov, BdrvRequestFlags flags)
{
    FileState *fs = (FileState *)bs->opaque;
    bool gated = !fs->direct && !fs->uring;
    if (gated) {
        while (fs->pool_writes >= FILE_BUFFERED_WRITERS) {
            yavo_co_queue_wait_impl(&fs->write_queue, nullptr, 0);
        }
        fs->pool_writes++;
    }
    int ret = file_rw(bs, 1, offset, bytes, yiov);
    if (gated) {
        fs->pool_writes--;
        yavo_co_queue_next(&fs->write_queue);
    }
    if (ret >= 0 && (flags & BDRV_REQ_FUA)) {
        FileReq r = {fs->fd, 2, 0, 0, nullptr, 0};
        ret = thread_pool_submit_co(file_worker, &r);
    }
    return ret;
}

static int file_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 BdrvRequestFlags flags)
{
    FileState *s = (FileState *)bs->opaque;
    if (s->is_device) {
        return -ENOTSUP;
    }
    FileReq r = {s->fd, 3, offset, bytes, nullptr, 0};
    return thread_pool_submit_co(file_worker, &r);
}

static int file_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    FileState *s = (FileState *)bs->opaque;
    if (s->is_device) {
        return -ENOTSUP;
    }
    FileReq r = {s->fd, 4, offset, bytes, nullptr, 0};
    return thread_pool_submit_co(file_worker, &r);
}

static int file_co_flush_to_disk(BlockDriverState *bs)
{
    FileState *s = (FileState *)bs->opaque;
    FileReq r = {s->fd, 2, 0, 0, nullptr, 0};
    return thread_pool_submit_co(file_worker, &r);
}

static int64_t file_co_getlength(BlockDriverState *bs)
{
    FileState *s = (FileState *)bs->opaque;
    if (s->is_device) {
        uint64_t size;
        if (ioctl(s->fd, BLKGETSIZE64, &size) < 0) {
            return -errno;
        }
        return (int64_t)size;
    }
    struct stat st;
    if (fstat(s->fd, &st) < 0) {
        return -errno;
    }
    return st.st_size;
}

static int64_t file_co_get_allocated_file_size(BlockDriverState *bs)
{
    FileState *s = (FileState *)bs->opaque;
    struct stat st;
    if (fstat(s->fd, &st) < 0) {
        return -errno;
    }
    return (int64_t)st.st_blocks * 512;
}

static int file_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                            BdrvRequestFlags flags, Error **errp)
{
    FileState *s = (FileState *)bs->opaque;
    int64_t cur = file_co_getlength(bs);
    if (cur < 0) {
        error_setg_errno(errp, (int)-cur, "Failed to get file length");
        return (int)cur;
    }
    if (s->is_device) {
        if (offset > cur || (exact && offset != cur)) {
            error_setg(errp, "Cannot grow device files");
            return -EINVAL;
        }
        return 0;
    }
    if (prealloc != PREALLOC_MODE_OFF && prealloc != PREALLOC_MODE_FALLOC &&
        prealloc != PREALLOC_MODE_FULL) {
        static const char *const names[] = {"off", "metadata", "falloc", "full"};
        error_setg(errp, "Unsupported preallocation mode '%s'",
                   (unsigned)prealloc < G_N_ELEMENTS(names) ? names[prealloc] : "?");
        return -ENOTSUP;
    }
    if (!exact && offset <= cur) {
        return 0;
    }
    if (ftruncate(s->fd, offset) < 0) {
        int err = errno;
        error_setg_errno(errp, err, "Failed to resize the file");
        return -err;
    }
    if (offset > cur && prealloc != PREALLOC_MODE_OFF &&
        posix_fallocate(s->fd, cur, offset - cur) != 0) {
        if (prealloc == PREALLOC_MODE_FALLOC) {
            error_setg(errp, "Could not preallocate new data");
            return -EIO;
        }
        // Full preallocation on a file system that cannot reserve space:
        // write the zeros.
        const size_t chunk = 1 << 20;
        g_autofree char *zeros = (char *)g_malloc0(chunk);
        for (int64_t o = cur; o < offset;) {
            struct iovec iov = {zeros, (size_t)MIN((int64_t)chunk, offset - o)};
            FileReq r = {s->fd, 1, o, (int64_t)iov.iov_len, &iov, 1};
            int ret = thread_pool_submit_co(file_worker, &r);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Could not write zeros for preallocation");
                return ret;
            }
            o += iov.iov_len;
        }
    }
    return 0;
}

// Request and buffer alignment: none through the page cache; the device's
// sector (or the file system's block, 512 or 4096) for O_DIRECT.
static void file_refresh_limits(BlockDriverState *bs, Error **)
{
    FileState *s = (FileState *)bs->opaque;
    bs->bl.request_alignment = 1;
    bs->bl.min_mem_alignment = 1;
    if (s->direct) {
        int sector = 512;
        struct stat st;
        if (s->is_device) {
            int ssz;
            if (ioctl(s->fd, BLKSSZGET, &ssz) == 0 && ssz > 0) {
                sector = ssz;
            }
        } else if (fstat(s->fd, &st) == 0) {
            sector = MAX(512, (int)st.st_blksize < 4096 ? 512 : 4096);
        }
        bs->bl.request_alignment = sector;
        bs->bl.min_mem_alignment = MAX(sector, 4096);
    }
}

// A host block device knows its logical and physical sector sizes; a
// regular file has none.
static int file_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    FileState *s = (FileState *)bs->opaque;
    if (!s->is_device) {
        return -ENOTSUP;
    }
    int log = 0;
    unsigned int phys = 0;
    if (ioctl(s->fd, BLKSSZGET, &log) < 0 || log <= 0 || ioctl(s->fd, BLKPBSZGET, &phys) < 0 ||
        !phys) {
        return -ENOTSUP;
    }
    bsz->log = (uint32_t)log;
    bsz->phys = phys;
    return 0;
}

static int file_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    FileState *s = (FileState *)bs->opaque;
    const char *aio = block_opt_str(options, "aio");
    if (aio && strcmp(aio, "threads") && strcmp(aio, "native") && strcmp(aio, "io_uring")) {
        error_setg(errp, "Parameter 'aio' does not accept value '%s'", aio);
        return -EINVAL;
    }
    bool use_uring = aio ? strcmp(aio, "threads") != 0 : (flags & BDRV_O_NATIVE_AIO) != 0;
    ydict_del(options, "aio");
    const char *locking = block_opt_str(options, "locking");
    if (locking && strcmp(locking, "auto") && strcmp(locking, "on") && strcmp(locking, "off")) {
        error_setg(errp, "Parameter 'locking' does not accept value '%s'", locking);
        return -EINVAL;
    }
    if (locking && !strcmp(locking, "on")) {
        // No image locking is done; asked for it, the user learns so
        // instead of running unprotected.
        error_setg(errp, "locking=on is not supported on this host");
        return -EINVAL;
    }
    ydict_del(options, "locking");
    ydict_del(options, "filename");
    // A protocol prefix names this driver, not the file.
    g_autofree char *prefix = g_strdup_printf("%s:", bs->drv->format_name);
    if (g_str_has_prefix(bs->filename, prefix)) {
        memmove(bs->filename, bs->filename + strlen(prefix), strlen(bs->filename) - strlen(prefix) + 1);
        g_strlcpy(bs->exact_filename, bs->filename, sizeof(bs->exact_filename));
    }

    int oflags = O_CLOEXEC | ((flags & BDRV_O_RDWR) ? O_RDWR : O_RDONLY);
    s->direct = flags & BDRV_O_NOCACHE;
    if (s->direct) {
        oflags |= O_DIRECT;
    }
    s->fd = open(bs->filename, oflags);
    if (s->fd < 0 && (oflags & O_RDWR) && (errno == EACCES || errno == EROFS || errno == EPERM) &&
        bdrv_apply_auto_read_only(bs, nullptr, nullptr) == 0) {
        // Refused for writing: with auto-read-only the node reads only.
        oflags = (oflags & ~O_RDWR) | O_RDONLY;
        s->fd = open(bs->filename, oflags);
    }
    if (s->fd < 0) {
        int err = errno;
        error_setg_errno(errp, err, "Could not open '%s'", bs->filename);
        return -err;
    }
    struct stat st;
    if (fstat(s->fd, &st) < 0) {
        int err = errno;
        error_setg_errno(errp, err, "Could not stat '%s'", bs->filename);
        close(s->fd);
        return -err;
    }
    if (S_ISDIR(st.st_mode)) {
        error_setg(errp, "'%s' is a directory", bs->filename);
        close(s->fd);
        return -EISDIR;
    }
    s->is_device = S_ISBLK(st.st_mode);
    s->nowait_ok = true;
    s->pool_writes = 0;
    yavo_co_queue_init(&s->write_queue);
    if (!strcmp(bs->drv->format_name, "host_device") && !s->is_device) {
        error_setg(errp, "'%s' is not a block device", bs->filename);
        close(s->fd);
        return -EINVAL;
    }
    // A write with BDRV_REQ_FUA is synced before it completes.
    bs->supported_write_flags = BDRV_REQ_FUA;
    if (use_uring) {
        // A kernel without io_uring refuses the open: the user asked for
        // this road and gets it or a clear error.
        s->uring = file_uring_new(errp);
        if (!s->uring) {
            close(s->fd);
            s->fd = -1;
            return -EINVAL;
        }
        file_uring_attach(s->uring, bdrv_get_aio_context(bs));
    }
    return 0;
}

// The ring's completions are collected in the node's context.
static void file_detach_aio_context(BlockDriverState *bs)
{
    FileState *s = (FileState *)bs->opaque;
    if (s->uring) {
        file_uring_detach(s->uring);
    }
}

static void file_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    FileState *s = (FileState *)bs->opaque;
    if (s->uring) {
        file_uring_attach(s->uring, new_context);
    }
}

static void file_close(BlockDriverState *bs)
{
    FileState *s = (FileState *)bs->opaque;
    if (s->uring) {
        file_uring_detach(s->uring);
        file_uring_free(s->uring);
        s->uring = nullptr;
    }
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}

// Holes of a sparse file read as zeroes; everything else is data. Files
// whose file system cannot tell say data throughout.
static int file_co_block_status(BlockDriverState *bs, unsigned, int64_t offset, int64_t bytes,
                                int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    FileState *s = (FileState *)bs->opaque;
    *map = offset;
    *file = bs;
    *pnum = bytes;
    if (s->is_device) {
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    }
    off_t data = lseek(s->fd, offset, SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) {
            // Only a hole up to the end of the file.
            return BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;
        }
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    }
    if (data > offset) {
        *pnum = MIN(bytes, (int64_t)data - offset);
        return BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;
    }
    off_t hole = lseek(s->fd, offset, SEEK_HOLE);
    if (hole > offset) {
        // The whole data extent, also beyond the query: the caller clamps
        // the answer, and the node's block-status cache learns the extent,
        // so that a walk through it asks the host once.
        int64_t align = MAX(bs->bl.request_alignment, 1u);
        int64_t extent = ((int64_t)hole - offset) / align * align;
        *pnum = extent > bytes ? extent : MIN(bytes, (int64_t)hole - offset);
    }
    return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
}

// A reopen opens the same file again with the new access and cache mode;
// the old descriptor stays in use until the commit.
static int file_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    BlockDriverState *bs = state->bs;
    int flags = state->flags;
    FileState *s = (FileState *)bs->opaque;
    int oflags = O_CLOEXEC | ((flags & BDRV_O_RDWR) ? O_RDWR : O_RDONLY);
    s->reopen_direct = flags & BDRV_O_NOCACHE;
    if (s->reopen_direct) {
        oflags |= O_DIRECT;
    }
    int fd = open(bs->filename, oflags);
    if (fd < 0) {
        int err = errno;
        error_setg_errno(errp, err, "Could not reopen file");
        return -err;
    }
    struct stat a, b;
    if (fstat(s->fd, &a) < 0 || fstat(fd, &b) < 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
        close(fd);
        error_setg(errp, "Could not reopen file: '%s' no longer names the open file",
                   bs->filename);
        return -EINVAL;
    }
    s->reopen_fd = fd;
    s->have_reopen_fd = true;
    return 0;
}

static void file_reopen_commit(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    FileState *s = (FileState *)bs->opaque;
    assert(s->have_reopen_fd);
    close(s->fd);
    s->fd = s->reopen_fd;
    s->have_reopen_fd = false;
    s->direct = s->reopen_direct;
}

static void file_reopen_abort(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    FileState *s = (FileState *)bs->opaque;
    if (s->have_reopen_fd) {
        close(s->reopen_fd);
        s->have_reopen_fd = false;
    }
}

static int file_co_create_file(const char *filename, int64_t size, Error **errp)
{
    if (size < 0 || size > INT64_MAX - 511) {
        error_setg(errp, "Invalid size %lld", (long long)size);
        return -EINVAL;
    }
    if (g_str_has_prefix(filename, "file:")) {
        filename += 5;
    }
    // Whole sectors.
    size = (size + 511) & ~INT64_C(511);
    int fd = open(filename, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        error_setg_errno(errp, err, "Could not create '%s'", filename);
        return -err;
    }
    if (ftruncate(fd, size) < 0) {
        int err = errno;
        error_setg_errno(errp, err, "Could not resize file");
        close(fd);
        return -err;
    }
    close(fd);
    return 0;
}

static const BlockNodeDriver bdrv_file = {
    .format_name = "file",
    .instance_size = sizeof(FileState),
    .protocol = true,
    .protocol_name = "file",
    .bdrv_open = file_open,
    .bdrv_close = file_close,
    .bdrv_co_preadv = file_co_preadv,
    .bdrv_co_pwritev = file_co_pwritev,
    .bdrv_co_pwrite_zeroes = file_co_pwrite_zeroes,
    .bdrv_co_pdiscard = file_co_pdiscard,
    .bdrv_co_flush_to_disk = file_co_flush_to_disk,
    .bdrv_co_truncate = file_co_truncate,
    .bdrv_co_getlength = file_co_getlength,
    .bdrv_co_block_status = file_co_block_status,
    .bdrv_co_get_allocated_file_size = file_co_get_allocated_file_size,
    .bdrv_co_create_file = file_co_create_file,
    .bdrv_co_delete_file = file_co_delete_file,
    .bdrv_refresh_limits = file_refresh_limits,
    .bdrv_reopen_prepare = file_reopen_prepare,
    .bdrv_reopen_commit = file_reopen_commit,
    .bdrv_reopen_abort = file_reopen_abort,
    .bdrv_detach_aio_context = file_detach_aio_context,
    .bdrv_attach_aio_context = file_attach_aio_context,
    .create_opts = &raw_create_opts,
    .bdrv_co_create_opts = file_co_create_opts,
    .bdrv_probe_blocksizes = file_probe_blocksizes,
};

// Optical drives are devices whatever the name says after the prefix; so
// are drive names.
static int hdev_probe_device(const char *filename)
{
    return g_str_has_prefix(filename, "/dev/cdrom") || is_windows_drive(filename) ? 100 : 0;
}

static const BlockNodeDriver bdrv_host_device = {
    .format_name = "host_device",
    .instance_size = sizeof(FileState),
    .protocol = true,
    .bdrv_probe_device = hdev_probe_device,
    .protocol_name = "host_device",
    .bdrv_open = file_open,
    .bdrv_close = file_close,
    .bdrv_co_preadv = file_co_preadv,
    .bdrv_co_pwritev = file_co_pwritev,
    .bdrv_co_pwrite_zeroes = file_co_pwrite_zeroes,
    .bdrv_co_pdiscard = file_co_pdiscard,
    .bdrv_co_flush_to_disk = file_co_flush_to_disk,
    .bdrv_co_truncate = file_co_truncate,
    .bdrv_co_getlength = file_co_getlength,
    .bdrv_co_block_status = file_co_block_status,
    .bdrv_refresh_limits = file_refresh_limits,
    .bdrv_reopen_prepare = file_reopen_prepare,
    .bdrv_reopen_commit = file_reopen_commit,
    .bdrv_reopen_abort = file_reopen_abort,
    .bdrv_detach_aio_context = file_detach_aio_context,
    .bdrv_attach_aio_context = file_attach_aio_context,
    .bdrv_probe_blocksizes = file_probe_blocksizes,
};

void bdrv_file_init(void)
{
    bdrv_register(&bdrv_file);
    bdrv_register(&bdrv_host_device);
}
