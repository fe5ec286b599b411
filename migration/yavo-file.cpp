// Buffered migration stream over an I/O channel.
#include "migration/yavo-file.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "io/channel.h"
#include "io/channel-file.h"

#include <sys/mman.h>
#include <unistd.h>
#include "util/cutils.h"
#include "util/error.h"

#include <glib.h>

// Output passes through add_to_iovec, which queues pieces of the file's own buffer or ranges of
// caller memory; yavo_fflush sends the queue as one gathered write and empties it. Input passes
// through yavo_peek_buffer and yavo_peek_byte, which call yavo_fill_buffer when too little is
// buffered, and the get functions then consume what was peeked. Seeks, positioned writes and
// descriptor sends flush first, so queued bytes keep their place in the stream. Failures meet in
// yavo_file_set_error_obj. The counters in mig_stats are shared by all streams and also feed the
// rate limit.
MigrationCounters mig_stats;

// For output, buf_index is the end of the bytes gathered in buf. For input, the unread bytes run
// from buf_index up to, but not including, buf_size.
struct YAVOFile {
    IoChannel *ioc;
    bool is_writable;
    int buf_index;
    int buf_size;  // input only
    uint8_t buf[YAVO_FILE_BUFFER_SIZE];
    // Bit i belongs to iov[i], so YAVO_FILE_MAX_IOV must not grow past the 64 bits of this mask.
    uint64_t may_free;
    struct iovec iov[YAVO_FILE_MAX_IOV];
    int iovcnt;
    // Zero while all is well. The code can be set while last_error_obj stays null, for example at
    // end of input.
    int last_error;
    Error *last_error_obj;
    // Descriptors that came with input data and were not claimed yet.
    int *fds;
    size_t nfds;
};

// calloc leaves the queue, the indexes and the error state empty. The channel reference taken here
// is dropped by yavo_fclose or yavo_file_release.
static YAVOFile *yavo_file_new(IoChannel *ioc, bool writable)
{
    YAVOFile *f = (YAVOFile *)calloc(1, sizeof(*f));
    assert(f);
    object_ref(ioc);
    f->ioc = ioc;
    f->is_writable = writable;
    return f;
}

YAVOFile *yavo_file_new_output(IoChannel *ioc) { return yavo_file_new(ioc, true); }
YAVOFile *yavo_file_new_input(IoChannel *ioc) { return yavo_file_new(ioc, false); }
IoChannel *yavo_file_get_ioc(YAVOFile *f) { return f->ioc; }

int yavo_file_get_error(YAVOFile *f) { return f->last_error; }

// The caller receives a copy, so the file keeps its own error object for later calls. Without a
// stored object the text is built from the code, negated because errno values are positive.
int yavo_file_get_error_obj(YAVOFile *f, Error **errp)
{
    if (f->last_error && errp) {
        if (f->last_error_obj) {
            *errp = error_copy(f->last_error_obj);
        } else {
            error_setg_errno(errp, -f->last_error, "Channel error");
        }
    }
    return f->last_error;
}

// Takes over err: it is stored with the first failure, otherwise passed to error_report_err.
// Callers must not use err afterwards.
void yavo_file_set_error_obj(YAVOFile *f, int ret, Error *err)
{
    if (f->last_error == 0 && ret) {
        f->last_error = ret;
        f->last_error_obj = err;
    } else if (err) {
        error_report_err(err);
    }
}

void yavo_file_set_error(YAVOFile *f, int ret) { yavo_file_set_error_obj(f, ret, NULL); }

// Does nothing on an input file or after a failure, and returns the sticky error in every case, so
// callers can test the result directly.
int yavo_fflush(YAVOFile *f)
{
    if (!f->is_writable || f->last_error) {
        return f->last_error;
    }
    if (f->iovcnt > 0) {
        Error *err = NULL;
        size_t total = 0;
        for (int i = 0; i < f->iovcnt; i++) {
            total += f->iov[i].iov_len;
        }
        if (yio_channel_writev_all(f->ioc, f->iov, f->iovcnt, &err) < 0) {
            yavo_file_set_error_obj(f, -EIO, err);
        } else {
            __atomic_fetch_add(&mig_stats.stream_bytes, total, __ATOMIC_RELAXED);
        }
    }
    // Guest memory queued as may-free has gone out: give it back to the
    // host, contiguous entries as one range.
    for (int i = 0; i < f->iovcnt; i++) {
        if (!((f->may_free >> i) & 1)) {
            continue;
        }
        uint8_t *start = (uint8_t *)f->iov[i].iov_base;
        size_t len = f->iov[i].iov_len;
        // Two marked entries of 4096 bytes at 0x10000 and 0x11000 become one call for 8192 bytes.
        // Advancing i inside the loop keeps the outer loop from visiting the second entry again.
        while (i + 1 < f->iovcnt && ((f->may_free >> (i + 1)) & 1) &&
               (uint8_t *)f->iov[i + 1].iov_base == start + len) {
            len += f->iov[++i].iov_len;
        }
        if (yavo_madvise(start, len, MADV_DONTNEED) < 0) {
            error_report("migrate: madvise DONTNEED failed %p %zd: %s", (void *)start, (ssize_t)len, strerror(errno));
        }
    }
    // The queue is emptied even when the write failed. No entry points into buf any more, so
    // buf_index can restart at 0.
    f->may_free = 0;
    f->buf_index = 0;
    f->iovcnt = 0;
    return f->last_error;
}

// Queues a range; returns true when the queue was flushed.
static bool add_to_iovec(YAVOFile *f, const uint8_t *buf, size_t size, bool may_free)
{
    if (f->iovcnt > 0) {
        struct iovec *last = &f->iov[f->iovcnt - 1];
        bool last_free = (f->may_free >> (f->iovcnt - 1)) & 1;
        // Adjacent ranges share an entry only if their may-free marks agree, because one bit
        // covers the whole entry. A 4-byte put followed by a 2-byte put thus stays one entry of 6
        // bytes.
        if ((const uint8_t *)last->iov_base + last->iov_len == buf && last_free == may_free) {
            last->iov_len += size;
            goto check;
        }
    }
    if (f->iovcnt >= YAVO_FILE_MAX_IOV) {
        assert(f->last_error || !f->is_writable);
        return true;
    }
    if (may_free) {
        f->may_free |= 1ULL << f->iovcnt;
    }
    f->iov[f->iovcnt].iov_base = (void *)buf;
    f->iov[f->iovcnt].iov_len = size;
    f->iovcnt++;
check:
    // Flushing as soon as the last slot is taken leaves room for the next call. The flush also
    // resets buf_index, which is why the caller has to be told.
    if (f->iovcnt >= YAVO_FILE_MAX_IOV) {
        yavo_fflush(f);
        return true;
    }
    return false;
}

// Only the address is queued, so the memory must stay valid and unchanged until the next flush.
// With may_free set, that flush also gives the pages up through MADV_DONTNEED, so their contents
// must not be needed afterwards.
void yavo_put_buffer_async(YAVOFile *f, const uint8_t *buf, size_t size, bool may_free)
{
    if (f->last_error || size == 0) {
        return;
    }
    add_to_iovec(f, buf, size, may_free);
}

// Copies the data, so the caller may reuse buf at once. A put of 40000 bytes into an empty buffer
// copies 32768, flushes, then copies the other 7232.
void yavo_put_buffer(YAVOFile *f, const uint8_t *buf, size_t size)
{
    while (size > 0 && !f->last_error) {
        size_t l = YAVO_FILE_BUFFER_SIZE - f->buf_index;
        if (l > size) {
            l = size;
        }
        memcpy(f->buf + f->buf_index, buf, l);
        // After a flush inside add_to_iovec, buf_index is already 0 and the copied bytes have been
        // handed over, so it must not be advanced.
        if (!add_to_iovec(f, f->buf + f->buf_index, l, false)) {
            f->buf_index += l;
            if (f->buf_index == YAVO_FILE_BUFFER_SIZE) {
                yavo_fflush(f);
            }
        }
        buf += l;
        size -= l;
    }
}

void yavo_put_byte(YAVOFile *f, uint8_t v) { yavo_put_buffer(f, &v, 1); }

// Multi-byte values go out most significant byte first, whatever the host order: 0x1234 becomes
// 0x12, 0x34.
void yavo_put_be16(YAVOFile *f, uint16_t v)
{
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    yavo_put_buffer(f, b, 2);
}

void yavo_put_be32(YAVOFile *f, uint32_t v)
{
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    yavo_put_buffer(f, b, 4);
}

void yavo_put_be64(YAVOFile *f, uint64_t v)
{
    yavo_put_be32(f, (uint32_t)(v >> 32));
    yavo_put_be32(f, (uint32_t)v);
}

// The length travels in one byte and the terminator is not sent, hence the limit of 255
// characters.
void yavo_put_counted_string(YAVOFile *f, const char *str)
{
    size_t len = strlen(str);
    assert(len < 256);
    yavo_put_byte(f, (uint8_t)len);
    yavo_put_buffer(f, (const uint8_t *)str, len);
}

// Adds what this file has queued but not flushed to the stream total, which counts bytes from
// every output file.
uint64_t yavo_file_transferred(YAVOFile *f)
{
    uint64_t ret = __atomic_load_n(&mig_stats.stream_bytes, __ATOMIC_RELAXED);
    for (int i = 0; i < f->iovcnt; i++) {
        ret += f->iov[i].iov_len;
    }
    return ret;
}

// Moves the unread bytes to the front and reads once into the space behind them. This invalidates
// pointers handed out by earlier peeks. The result is the byte count, or zero or less when nothing
// was added.
static ssize_t yavo_fill_buffer(YAVOFile *f)
{
    assert(!f->is_writable);
    int pending = f->buf_size - f->buf_index;
    if (pending > 0) {
        memmove(f->buf, f->buf + f->buf_index, pending);
    }
    f->buf_index = 0;
    f->buf_size = pending;
    if (f->last_error) {
        return 0;
    }
    Error *err = NULL;
    ssize_t len;
    for (;;) {
        struct iovec iov = {f->buf + pending, (size_t)(YAVO_FILE_BUFFER_SIZE - pending)};
        int *fds = NULL;
        size_t nfds = 0;
        bool pass = yio_channel_has_feature(f->ioc, YIO_CHANNEL_FEATURE_FD_PASS);
        len = yio_channel_readv_full(f->ioc, &iov, 1, pass ? &fds : NULL, pass ? &nfds : NULL, 0, &err);
        // Descriptors are appended in arrival order and wait here until yavo_file_get_fd claims
        // them, since a read may bring them in ahead of the byte that announces them.
        if (nfds) {
            f->fds = (int *)realloc(f->fds, (f->nfds + nfds) * sizeof(int));
            assert(f->fds);
            memcpy(f->fds + f->nfds, fds, nfds * sizeof(int));
            f->nfds += nfds;
        }
        g_free(fds);
        if (len != YIO_CHANNEL_ERR_BLOCK) {
            break;
        }
        // A non-blocking channel without data is not an error: wait until it is readable and try
        // again.
        yio_channel_wait_cond(f->ioc, G_IO_IN);
    }
    if (len > 0) {
        f->buf_size += (int)len;
    } else {
        // End of input counts as a failure too: len is 0, err is null and -EIO sticks.
        yavo_file_set_error_obj(f, -EIO, err);
    }
    return len;
}

// Makes up to size bytes available, starting offset bytes past the read position, without
// consuming them. A result below size means that the input ended or failed.
size_t yavo_peek_buffer(YAVOFile *f, uint8_t **buf, size_t size, size_t offset)
{
    assert(!f->is_writable);
    assert(offset < YAVO_FILE_BUFFER_SIZE);
    // Guarantees that the wanted range fits in the buffer once the unread bytes are moved to the
    // front, so each refill in the loop has room to read into.
    assert(size <= YAVO_FILE_BUFFER_SIZE - offset);
    int index = f->buf_index + (int)offset;
    int pending = f->buf_size - index;
    while (pending < (int)size) {
        if (yavo_fill_buffer(f) <= 0) {
            break;
        }
        // The refill moved the data, so the index has to be computed again. With 8 unread bytes at
        // 32760 and size 16, it goes from 32760 to 0.
        index = f->buf_index + (int)offset;
        pending = f->buf_size - index;
    }
    if (pending <= 0) {
        return 0;
    }
    if ((size_t)pending < size) {
        size = pending;
    }
    *buf = f->buf + index;
    return size;
}

// Zero is returned both for a zero byte and when no byte is there, so callers that must tell them
// apart check the file's error.
int yavo_peek_byte(YAVOFile *f, int offset)
{
    assert(!f->is_writable);
    assert(offset < YAVO_FILE_BUFFER_SIZE);
    int index = f->buf_index + offset;
    if (index >= f->buf_size) {
        yavo_fill_buffer(f);
        index = f->buf_index + offset;
        if (index >= f->buf_size) {
            return 0;
        }
    }
    return f->buf[index];
}

// Moves only within buffered data. A size beyond it leaves the position alone, so callers peek
// first.
void yavo_file_skip(YAVOFile *f, int size)
{
    if (f->buf_index + size <= f->buf_size) {
        f->buf_index += size;
    }
}

// Returns the number of bytes copied, which is short only after end of input or an error. Each
// round is capped at the buffer size, which is the most yavo_peek_buffer accepts.
size_t yavo_get_buffer(YAVOFile *f, uint8_t *buf, size_t size)
{
    size_t done = 0;
    while (size > 0) {
        uint8_t *src;
        size_t want = size < YAVO_FILE_BUFFER_SIZE ? size : YAVO_FILE_BUFFER_SIZE;
        size_t res = yavo_peek_buffer(f, &src, want, 0);
        if (res == 0) {
            break;
        }
        memcpy(buf, src, res);
        yavo_file_skip(f, (int)res);
        buf += res;
        size -= res;
        done += res;
    }
    return done;
}

// On entry *buf must point to caller memory of at least size bytes. If the data fits in the stream
// buffer, *buf is redirected there and stays valid only until the next refill; otherwise the data
// is copied to the caller's memory.
size_t yavo_get_buffer_in_place(YAVOFile *f, uint8_t **buf, size_t size)
{
    if (size < YAVO_FILE_BUFFER_SIZE) {
        uint8_t *src;
        if (yavo_peek_buffer(f, &src, size, 0) == size) {
            yavo_file_skip(f, (int)size);
            *buf = src;
            return size;
        }
    }
    return yavo_get_buffer(f, *buf, size);
}

uint8_t yavo_get_byte(YAVOFile *f)
{
    int v = yavo_peek_byte(f, 0);
    // At end of input nothing is buffered, so the position stays and the result is 0.
    if (f->buf_index < f->buf_size) {
        f->buf_index++;
    }
    return (uint8_t)v;
}

uint16_t yavo_get_be16(YAVOFile *f)
{
    // The high byte is read in a statement of its own, because the operands of | have no fixed
    // order of evaluation.
    uint16_t v = (uint16_t)(yavo_get_byte(f) << 8);
    return v | yavo_get_byte(f);
}

uint32_t yavo_get_be32(YAVOFile *f)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        v = (v << 8) | yavo_get_byte(f);
    }
    return v;
}

uint64_t yavo_get_be64(YAVOFile *f)
{
    uint64_t v = (uint64_t)yavo_get_be32(f) << 32;
    return v | yavo_get_be32(f);
}

// The length is at most 255, so the terminator fits in buf. A string cut short returns 0, as an
// empty one does; the file's error tells them apart.
size_t yavo_get_counted_string(YAVOFile *f, char buf[256])
{
    size_t len = yavo_get_byte(f);
    size_t res = yavo_get_buffer(f, (uint8_t *)buf, len);
    buf[res] = 0;
    return res == len ? res : 0;
}

// Flushes, closes the channel and frees the file. A stream error takes precedence over a close
// failure in the result, and the stored error object is freed, so its text must be fetched
// beforehand.
int yavo_fclose(YAVOFile *f)
{
    int ret = f->last_error;
    if (f->is_writable && !ret) {
        ret = yavo_fflush(f);
    }
    Error *err = NULL;
    int ret2 = yio_channel_close(f->ioc, &err);
    for (size_t i = 0; i < f->nfds; i++) {
        warn_report("yavo_fclose: received fd %d was never claimed", f->fds[i]);
        close(f->fds[i]);
    }
    free(f->fds);
    if (ret2 < 0) {
        error_free(err);
    }
    object_unref(f->ioc);
    if (f->last_error_obj) {
        error_free(f->last_error_obj);
    }
    free(f);
    return ret < 0 ? ret : ret2;
}

// The flush puts all queued data ahead of the service byte, so the reader meets the byte at the
// matching point of the stream.
int yavo_file_put_fd(YAVOFile *f, int fd)
{
    if (f->is_writable && !f->last_error) {
        yavo_fflush(f);
    }
    char service = ' ';
    struct iovec iov = {&service, 1};
    Error *err = NULL;
    if (yio_channel_writev_full(f->ioc, &iov, 1, &fd, 1, 0, &err) < 1) {
        if (!err) {
            error_setg(&err, "%s: descriptor not sent", f->ioc->name ? f->ioc->name : "channel");
        }
        error_report_err(error_copy(err));
        yavo_file_set_error_obj(f, -EIO, err);
        return -1;
    }
    __atomic_fetch_add(&mig_stats.stream_bytes, 1, __ATOMIC_RELAXED);
    return 0;
}

int yavo_file_get_fd(YAVOFile *f, int *fd)
{
    const char *name = f->ioc->name ? f->ioc->name : "channel";
    Error *err = NULL;
    if (!yio_channel_has_feature(f->ioc, YIO_CHANNEL_FEATURE_FD_PASS)) {
        error_setg(&err, "%s does not support fd passing", name);
    } else {
        // Reading the byte may refill the buffer, and that refill is what collects the
        // descriptors, so nfds can only be tested afterwards.
        int b = yavo_get_byte(f);
        if (b != ' ') {
            error_setg(&err, "%s unexpected service byte: %d(%c)", name, b, b);
        } else if (f->nfds == 0) {
            error_setg(&err, "%s no FD come with service byte", name);
        }
    }
    if (err) {
        error_report_err(error_copy(err));
        yavo_file_set_error_obj(f, -EIO, err);
        return -1;
    }
    *fd = f->fds[0];
    // Descriptors are claimed in arrival order, and the caller now owns this one. nfds is at least
    // 1 here, so the size cannot wrap.
    memmove(f->fds, f->fds + 1, (f->nfds - 1) * sizeof(int));
    f->nfds--;
    return 0;
}

// Drops only this file's reference to the channel, but still closes unclaimed descriptors, which
// belong to the file.
int yavo_file_release(YAVOFile *f)
{
    int ret = f->is_writable ? yavo_fflush(f) : f->last_error;
    for (size_t i = 0; i < f->nfds; i++) {
        close(f->fds[i]);
    }
    free(f->fds);
    object_unref(f->ioc);
    if (f->last_error_obj) {
        error_free(f->last_error_obj);
    }
    free(f);
    return ret;
}

// ---------------------------------------------------------------------------
// Positioned I/O

// Stand-in until the file channel has positioned reads and writes of its
// own: a file channel without them is served by pread/pwrite on its
// descriptor. Returns 0 or -1 with an error, like the channel calls.
int yavo_channel_positioned_io(IoChannel *ioc, uint8_t *buf, size_t size, off_t pos, bool write, Error **errp)
{
    IoChannelClass *k = YIO_CHANNEL_GET_CLASS(ioc);
    bool implemented = write ? k->io_pwritev != nullptr : k->io_preadv != nullptr;
    FileChannel *fioc = (FileChannel *)object_dynamic_cast(OBJECT(ioc), TYPE_YIO_CHANNEL_FILE);
    // The descriptor is used directly only for a file channel whose class lacks the needed method;
    // other channels take the regular call, which reports its own error.
    if (implemented || !fioc) {
        return write ? yio_channel_pwrite_all(ioc, (char *)buf, size, pos, errp)
                     : yio_channel_pread_all(ioc, (char *)buf, size, pos, errp);
    }
    while (size > 0) {
        ssize_t n = write ? pwrite(fioc->fd, buf, size, pos) : pread(fioc->fd, buf, size, pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error_setg_errno(errp, errno, write ? "Unable to write to file" : "Unable to read from file");
            return -1;
        }
        if (n == 0) {
            error_setg(errp, "Unexpected end-of-file before all data were read");
            return -1;
        }
        // pread and pwrite may transfer less than asked, so the loop continues with the rest at
        // the advanced position.
        buf += n;
        size -= (size_t)n;
        pos += n;
    }
    return 0;
}

void yavo_put_buffer_at(YAVOFile *f, const uint8_t *buf, size_t size, off_t pos)
{
    if (f->last_error) {
        return;
    }
    // Queued stream data goes out first, so it reaches the channel before this write.
    if (f->is_writable && yavo_fflush(f) < 0) {
        return;
    }
    Error *err = NULL;
    if (yavo_channel_positioned_io(f->ioc, (uint8_t *)buf, size, pos, true, &err) < 0) {
        yavo_file_set_error_obj(f, -EIO, err);
        return;
    }
    __atomic_fetch_add(&mig_stats.stream_bytes, size, __ATOMIC_RELAXED);
}

// Bypasses the input buffer, so buffered bytes and the stream's read position are untouched.
size_t yavo_get_buffer_at(YAVOFile *f, uint8_t *buf, size_t size, off_t pos)
{
    if (f->last_error) {
        return 0;
    }
    Error *err = NULL;
    if (yavo_channel_positioned_io(f->ioc, buf, size, pos, false, &err) < 0) {
        yavo_file_set_error_obj(f, -EIO, err);
        return 0;
    }
    return size;
}

void yavo_set_offset(YAVOFile *f, off_t off, int whence)
{
    if (f->is_writable) {
        if (!f->last_error) {
            yavo_fflush(f);
        }
    } else {
        // Buffered bytes belong to the old position and would otherwise be returned after the
        // seek.
        f->buf_index = 0;
        f->buf_size = 0;
    }
    Error *err = NULL;
    if (yio_channel_io_seek(f->ioc, off, whence, &err) < 0) {
        yavo_file_set_error_obj(f, -EIO, err);
    }
}

off_t yavo_get_offset(YAVOFile *f)
{
    if (f->is_writable && !f->last_error) {
        yavo_fflush(f);
    }
    Error *err = NULL;
    off_t pos = yio_channel_io_seek(f->ioc, 0, SEEK_CUR, &err);
    if (pos < 0) {
        yavo_file_set_error_obj(f, -EIO, err);
        return -1;
    }
    return pos;
}

bool yavo_file_is_seekable(YAVOFile *f) { return yio_channel_has_feature(f->ioc, YIO_CHANNEL_FEATURE_SEEKABLE); }

// The three counters are loaded one by one, so the sum is not a snapshot of a single instant while
// other threads are adding to them.
uint64_t migration_transferred_bytes(void)
{
    return __atomic_load_n(&mig_stats.stream_bytes, __ATOMIC_RELAXED) +
           __atomic_load_n(&mig_stats.multifd_bytes, __ATOMIC_RELAXED) +
           __atomic_load_n(&mig_stats.rdma_bytes, __ATOMIC_RELAXED);
}

// The stored limit is a tenth of the rate and applies to the bytes sent since the last
// migration_rate_reset: 1000000 gives a budget of 100000.
void migration_rate_set(uint64_t bytes_per_second) { mig_stats.rate_limit_max = bytes_per_second / 10; }
uint64_t migration_rate_get(void) { return mig_stats.rate_limit_max; }
void migration_rate_reset(void) { mig_stats.rate_limit_start = migration_transferred_bytes(); }

// A failed stream counts as exceeded, so a sending loop that tests this stops. A limit of 0 means
// unlimited.
bool migration_rate_exceeded(YAVOFile *f)
{
    if (yavo_file_get_error(f)) {
        return true;
    }
    uint64_t max = mig_stats.rate_limit_max;
    if (max == 0) {
        return false;
    }
    return migration_transferred_bytes() - mig_stats.rate_limit_start > max;
}
