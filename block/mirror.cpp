// The mirror job and the active commit (see mirror.h).
#include "block/mirror.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/backing-chain.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/node-context.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/memalign.h"
#include "util/timer.h"

// Limits for the background copy. Writes that arrive through the filter and are copied at once do
// not take one of the MAX_IN_FLIGHT slots. With the default 16 MiB buffer, one sixteenth is 1 MiB,
// which equals MAX_IO_BYTES.
enum {
    MAX_IN_FLIGHT = 16,
    MAX_IO_BYTES = 1 << 20,
    DEFAULT_MIRROR_BUF_SIZE = 16 << 20,
};
// In nanoseconds, so 100 ms. The main loop issues work for at most about this long before it
// sleeps, and an idle job that is ready looks for new work at this interval.
static const int64_t BLOCK_JOB_SLICE_TIME = 100000000;

typedef enum MirrorMethod {
    MIRROR_METHOD_COPY,
    MIRROR_METHOD_ZERO,
    MIRROR_METHOD_DISCARD,
} MirrorMethod;

// A free chunk of the job's buffer. The link lives in the first bytes of the chunk itself, so it
// is overwritten once the chunk is taken off the list and filled with data.
typedef struct MirrorBuffer {
    struct MirrorBuffer *next;
} MirrorBuffer;

typedef struct MirrorJob MirrorJob;

// One request against the target, or a placeholder for a range. It stays in the job's list from
// creation until completion, so that others whose range overlaps can find it and sleep on its
// queue.
typedef struct MirrorOp {
    MirrorJob *s;
    YAVOIOVector yiov;
    int64_t offset;
    uint64_t bytes;
    // Points into the stack frame of mirror_perform, as io_skipped does into that of its caller.
    // The coroutine must therefore write both before it first yields and not touch them
    // afterwards.
    int64_t *bytes_handled;
    bool *io_skipped;
    // Set on the placeholder that mirror_iteration queues for a range it has claimed but not yet
    // split into real requests.
    bool is_pseudo_op;
    bool is_active_write;
    bool is_in_flight;
    CoQueue waiters;
    Coroutine *co;
    // The operation this one is sleeping on, if any. mirror_wait_on_conflicts reads it to avoid
    // two operations waiting for each other.
    struct MirrorOp *waiting_for_op;
    struct MirrorOp *next;
    struct MirrorOp *prev;
} MirrorOp;

// State of the filter node above the source. The job pointer is null until mirror_run has finished
// its setup and again after the job has left the graph, so the write path has to check it.
typedef struct MirrorTopState {
    MirrorJob *job;
    BdrvDirtyBitmap *dirty_bitmap;
    // Once set, the filter asks for no permissions on its child and shares all of them, which lets
    // the graph be rearranged around it.
    bool stop;
    bool is_commit;
} MirrorTopState;

// The job callbacks cast Job and BlockJob pointers straight to this type, so common must stay the
// first member.
struct MirrorJob {
    BlockJob common;
    BlockBackend *target;
    BlockDriverState *mirror_top_bs;
    BlockDriverState *base;
    // Lower end, inclusive, of the layers that mirror_dirty_init searches for allocated data.
    BlockDriverState *base_overlay;
    char *replaces;
    BlockDriverState *to_replace;
    Error *replace_blocker;
    MirrorSyncMode sync_mode;
    MirrorBackingMode backing_mode;
    bool target_is_zero;
    MirrorCopyMode copy_mode;
    BlockdevOnError on_source_error, on_target_error;
    // True while source and target are known to hold the same data. Accessed atomically, as the
    // query callback reads it while the job runs.
    bool actively_synced;
    bool should_complete;
    int64_t granularity;
    size_t buf_size;
    int64_t bdev_length;
    // One bit per chunk that is known to read as zeroes on the target. A bit is cleared before
    // data or a discard goes to its chunk and set only after zeroes were written successfully or
    // the target was found to be zero.
    unsigned long *zero_bitmap;
    // The same bitmap object that the filter holds in its own state: the filter marks what was
    // written, and the job clears what it is about to copy.
    BdrvDirtyBitmap *dirty_bitmap;
    int64_t dbi_offset;  // where the walk over the dirty bitmap goes on
    uint8_t *buf;
    MirrorBuffer *buf_free;
    int buf_free_count;
    uint64_t last_pause_ns;
    // One bit per chunk claimed by a background operation or a synchronous write. It answers
    // quickly whether a range is busy; the operation list then tells whom to wait for.
    unsigned long *in_flight_bitmap;
    // Number of background operations that have been started. Placeholders and synchronous writes
    // are not counted.
    unsigned in_flight;
    int64_t bytes_in_flight;
    MirrorOp *ops_first, *ops_last;  // oldest first
    // First fatal error, as a negative errno, or 0. The main loop ends the job when it sees a
    // negative value here.
    int ret;
    bool unmap;
    int target_cluster_size;
    int max_iov;
    bool initial_zeroing_ongoing;
    // Synchronous writes between active_write_prepare and active_write_settle. It has to be zero
    // once the source is drained.
    int in_active_write_counter;
    int64_t active_write_bytes_in_flight;
    // Makes mirror_exit_common run its teardown once, even if abort follows prepare.
    bool prepared;
    // Tells mirror_drained_poll that the job itself began the drain, so that the drain does not
    // wait for the job that is asking for it.
    bool in_drain;
    // The base was read-only before an active commit and has to become read-only again if the job
    // fails.
    bool base_ro;
};

static void ops_append(MirrorJob *s, MirrorOp *op)
{
    op->prev = s->ops_last;
    op->next = nullptr;
    if (s->ops_last) {
        s->ops_last->next = op;
    } else {
        s->ops_first = op;
    }
    s->ops_last = op;
}

static void ops_remove(MirrorJob *s, MirrorOp *op)
{
    if (op->prev) {
        op->prev->next = op->next;
    } else {
        s->ops_first = op->next;
    }
    if (op->next) {
        op->next->prev = op->prev;
    } else {
        s->ops_last = op->prev;
    }
    op->next = op->prev = nullptr;
}

// Loaded atomically because mirror_change can switch the mode while the job is running.
static bool copy_mode_is_background(MirrorJob *s)
{
    return __atomic_load_n(&s->copy_mode, __ATOMIC_SEQ_CST) == MIRROR_COPY_MODE_BACKGROUND;
}

static void set_synced(MirrorJob *s, bool v)
{
    __atomic_store_n(&s->actively_synced, v, __ATOMIC_SEQ_CST);
}

// Asks the policy for the failing side whether to report, ignore or stop. After any failed request
// the two sides may differ, so the synced flag is dropped first. The error is passed as a positive
// errno.
static BlockErrorAction mirror_error_action(MirrorJob *s, bool read, int error)
{
    set_synced(s, false);
    if (read) {
        return block_job_error_action(&s->common, s->on_source_error, true, error);
    }
    return block_job_error_action(&s->common, s->on_target_error, false, error);
}

// Sleeps until no other operation overlaps the byte range, or until the job has failed. Background
// callers pass a null self. After each wake-up the search starts again from the head of the list,
// because the operation waited for has been freed and the list may have changed.
static void mirror_wait_on_conflicts(MirrorOp *self, MirrorJob *s, uint64_t offset, uint64_t bytes)
{
    // The range is widened to whole chunks, with an exclusive end. With a granularity of 65536,
    // offset 65000 and 1000 bytes, start is 0 and end is (66000 + 65535) / 65536 = 2, so chunks 0
    // and 1 are checked.
    uint64_t start_chunk = offset / s->granularity;
    uint64_t end_chunk = (offset + bytes + s->granularity - 1) / s->granularity;
    long nb_chunks = (long)((s->bdev_length + s->granularity - 1) / s->granularity);
    while ((long)find_next_bit(s->in_flight_bitmap, (unsigned long)end_chunk, start_chunk) < (long)end_chunk &&
           s->ret >= 0) {
        (void)nb_chunks;
        bool waited = false;
        for (MirrorOp *op = s->ops_first; op; op = op->next) {
            if (op == self) {
                continue;
            }
            uint64_t op_start = (uint64_t)op->offset / s->granularity;
            uint64_t op_end = ((uint64_t)op->offset + op->bytes + s->granularity - 1) / s->granularity;
            if (op_end <= start_chunk || end_chunk <= op_start) {
                continue;
            }
            // An operation that is itself asleep may be waiting for this one, and waiting for it
            // in turn would hang both. Recording the target of the wait lets the other side make
            // the same check.
            if (self) {
                if (op->waiting_for_op) {
                    // It may be waiting for us.
                    continue;
                }
                self->waiting_for_op = op;
            }
            yavo_co_queue_wait_impl(&op->waiters, nullptr, 0);
            if (self) {
                self->waiting_for_op = nullptr;
            }
            waited = true;
            break;
        }
        if (!waited) {
            // Only operations that wait for us cover the range.
            break;
        }
    }
}

// Common end of a background operation, successful or not. The slot, the buffers and the in-flight
// bits are given back before the waiters are woken, so that they find the range free when they
// look again. The operation is freed here, and callers must not use it afterwards.
static void mirror_iteration_done(MirrorOp *op, int ret)
{
    MirrorJob *s = op->s;
    s->in_flight--;
    s->bytes_in_flight -= (int64_t)op->bytes;
    // Each vector entry is exactly one chunk of the buffer, so its base address is the chunk to
    // put back. Zero and discard operations have an empty vector and return nothing.
    for (size_t i = 0; i < (size_t)op->yiov.niov; i++) {
        MirrorBuffer *buf = (MirrorBuffer *)op->yiov.iov[i].iov_base;
        buf->next = s->buf_free;
        s->buf_free = buf;
        s->buf_free_count++;
    }
    uint64_t chunk_num = (uint64_t)op->offset / s->granularity;
    uint64_t nb_chunks = (op->bytes + s->granularity - 1) / s->granularity;
    bitmap_clear(s->in_flight_bitmap, (long)chunk_num, (long)nb_chunks);
    ops_remove(s, op);
    // The initial zeroing pass is preparation and not part of the copied amount, so it does not
    // count as progress.
    if (ret >= 0 && !s->initial_zeroing_ongoing) {
        job_progress_update(&s->common.job, op->bytes);
    }
    yavo_iovec_destroy(&op->yiov);
    yavo_co_queue_restart_all(&op->waiters);
    g_free(op);
}

// Ends the target half of an operation. A failed range is marked dirty again, so it is retried if
// the policy lets the job go on; s->ret keeps the first error that has to be reported.
static void mirror_write_complete(MirrorOp *op, int ret)
{
    MirrorJob *s = op->s;
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->dirty_bitmap, op->offset, (int64_t)op->bytes);
        BlockErrorAction action = mirror_error_action(s, false, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
    }
    mirror_iteration_done(op, ret);
}

// Sleeps until one background operation finishes, choosing the oldest that has really started.
// Placeholders, synchronous writes and operations still waiting for buffers are passed over, since
// they hold no slot that could come free. Callers must make sure that something is in flight,
// otherwise this aborts.
static void mirror_wait_for_any_operation(MirrorJob *s)
{
    for (MirrorOp *op = s->ops_first; op; op = op->next) {
        if (!op->is_pseudo_op && op->is_in_flight && !op->is_active_write) {
            yavo_co_queue_wait_impl(&op->waiters, nullptr, 0);
            return;
        }
    }
    abort();
}

static void mirror_wait_for_free_in_flight_slot(MirrorJob *s)
{
    mirror_wait_for_any_operation(s);
}

// Coroutine body for copying: shortens the request, takes buffers, reads from the source and
// writes the same vector to the target. Ends in mirror_iteration_done on either path, which frees
// the operation.
static void mirror_co_read(void *opaque)
{
    MirrorOp *op = (MirrorOp *)opaque;
    MirrorJob *s = op->s;
    // A chunk uses one vector entry, so the vector limit caps the request as well as the buffer
    // does. With 64 KiB chunks and 1024 entries that is 64 MiB, and a 16 MiB buffer is then the
    // tighter limit.
    uint64_t max_bytes = (uint64_t)s->granularity * (uint64_t)s->max_iov;
    op->bytes = MIN(MIN((uint64_t)s->buf_size, op->bytes), max_bytes);
    assert(op->bytes);
    *op->bytes_handled = (int64_t)op->bytes;
    int nb_chunks = (int)((op->bytes + s->granularity - 1) / s->granularity);
    // This may yield, which is why the number of bytes handled was stored just before. The
    // operation is not yet counted as in flight here, so it cannot end up waiting for itself.
    while (s->buf_free_count < nb_chunks) {
        mirror_wait_for_free_in_flight_slot(s);
    }
    yavo_iovec_init(&op->yiov, nb_chunks);
    uint64_t remaining = op->bytes;
    // Takes one chunk per entry; only the last may be partly used. With 64 KiB chunks, 160 KiB
    // becomes entries of 64, 64 and 32 KiB.
    while (nb_chunks-- > 0) {
        MirrorBuffer *buf = s->buf_free;
        size_t len = (size_t)MIN((uint64_t)s->granularity, remaining);
        s->buf_free = buf->next;
        s->buf_free_count--;
        yavo_iovec_add(&op->yiov, buf, len);
        remaining -= len;
    }
    s->in_flight++;
    s->bytes_in_flight += (int64_t)op->bytes;
    op->is_in_flight = true;
    BlockDriverState *src = s->mirror_top_bs->backing->bs;
    bdrv_graph_co_rdlock();
    int ret = bdrv_co_preadv(s->mirror_top_bs->backing, op->offset, (int64_t)op->bytes, &op->yiov, BDRV_REQ_NONE);
    bdrv_graph_co_rdunlock();
    (void)src;
    // Nothing valid was read, so nothing may be written. The range becomes dirty again, and the
    // error is judged by the policy for the source side.
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->dirty_bitmap, op->offset, (int64_t)op->bytes);
        BlockErrorAction action = mirror_error_action(s, true, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
        mirror_iteration_done(op, ret);
        return;
    }
    ret = blk_co_pwritev(s->target, op->offset, (int64_t)op->yiov.size, &op->yiov, 0);
    mirror_write_complete(op, ret);
}

// Coroutine body for zeroing. The write is skipped when the chunks are already known to be zero on
// the target, and the operation then completes without I/O.
static void mirror_co_zero(void *opaque)
{
    MirrorOp *op = (MirrorOp *)opaque;
    MirrorJob *s = op->s;
    op->s->in_flight++;
    op->s->bytes_in_flight += (int64_t)op->bytes;
    *op->bytes_handled = (int64_t)op->bytes;
    op->is_in_flight = true;
    int ret = 0;
    uint64_t first = (uint64_t)op->offset / s->granularity;
    uint64_t n = (op->bytes + s->granularity - 1) / s->granularity;
    // The search returns its upper bound when it finds no clear bit, which means that each chunk
    // of the range is already marked as zero.
    if (s->zero_bitmap && (long)find_next_zero_bit(s->zero_bitmap, first + n, first) >= (long)(first + n)) {
        *op->io_skipped = true;
    } else {
        ret = blk_co_pwrite_zeroes(s->target, op->offset, (int64_t)op->bytes, s->unmap ? BDRV_REQ_MAY_UNMAP : 0);
    }
    // Marked only after success, because a chunk wrongly noted as zero would later be skipped and
    // keep old data.
    if (ret >= 0 && s->zero_bitmap) {
        bitmap_set(s->zero_bitmap, (long)first, (long)n);
    }
    mirror_write_complete(op, ret);
}

// Coroutine body for ranges whose content is neither data nor zeroes on the source: the target
// range is discarded.
static void mirror_co_discard(void *opaque)
{
    MirrorOp *op = (MirrorOp *)opaque;
    op->s->in_flight++;
    op->s->bytes_in_flight += (int64_t)op->bytes;
    *op->bytes_handled = (int64_t)op->bytes;
    op->is_in_flight = true;
    int ret = blk_co_pdiscard(op->s->target, op->offset, (int64_t)op->bytes);
    mirror_write_complete(op, ret);
}

// Starts one background operation and returns how many bytes it took on, which may be fewer than
// asked for when copying. Returns at the coroutine's first yield, so the I/O is usually still
// running, and the operation may also have been freed already.
static int64_t mirror_perform(MirrorJob *s, int64_t offset, uint64_t bytes, MirrorMethod method,
                              bool *io_skipped)
{
    int64_t bytes_handled = -1;
    MirrorOp *op = g_new0(MirrorOp, 1);
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;
    op->bytes_handled = &bytes_handled;
    op->io_skipped = io_skipped;
    yavo_co_queue_init(&op->waiters);
    // The target is about to stop being known as zero here. Clearing before the request starts
    // keeps a later zero operation from being skipped on a stale bit.
    if (method != MIRROR_METHOD_ZERO && s->zero_bitmap) {
        bitmap_clear(s->zero_bitmap, (long)(offset / s->granularity),
                     (long)((bytes + s->granularity - 1) / s->granularity));
    }
    CoroutineEntry *entry = method == MIRROR_METHOD_COPY   ? mirror_co_read
                            : method == MIRROR_METHOD_ZERO ? mirror_co_zero
                                                           : mirror_co_discard;
    op->co = yavo_coroutine_create(entry, op);
    // Listed before the coroutine is entered, as it may finish at once and then removes itself
    // from the list.
    ops_append(s, op);
    yavo_coroutine_enter(op->co);
    // Still -1 if the coroutine yielded before storing its size. The upper limit is why the
    // zeroing pass works in steps below 2 GiB.
    assert(bytes_handled >= 0 && bytes_handled <= UINT32_MAX);
    return bytes_handled;
}

// Both are needed: the node was opened with unmapping allowed, and its driver accepts the unmap
// flag on zero writes.
static bool can_write_zeroes_with_unmap(BlockDriverState *bs)
{
    return (bs->open_flags & BDRV_O_UNMAP) && (bs->supported_zero_flags & BDRV_REQ_MAY_UNMAP);
}

// Handles one run of dirty chunks: finds it, claims it, then splits it by block status into copy,
// zero and discard operations. The caller must know that at least one dirty bit is set.
static void mirror_iteration(MirrorJob *s)
{
    BlockDriverState *source = s->mirror_top_bs->backing->bs;
    bool write_zeroes_ok = can_write_zeroes_with_unmap(blk_bs(s->target));
    int64_t max_io_bytes = MAX((int64_t)s->buf_size / MAX_IN_FLIGHT, (int64_t)MAX_IO_BYTES);
    int64_t offset = bdrv_dirty_bitmap_next_dirty(s->dirty_bitmap, s->dbi_offset, INT64_MAX);
    // Nothing is dirty from the last position onward, so the walk wraps round to the start. Going
    // on from the last position keeps an area that is rewritten often from holding up the rest.
    if (offset < 0) {
        offset = bdrv_dirty_bitmap_next_dirty(s->dirty_bitmap, 0, INT64_MAX);
        assert(offset >= 0);
    }
    offset = offset / s->granularity * s->granularity;
    // One byte is enough to cover the first chunk. Later chunks are not waited for; the run simply
    // stops before one that is busy.
    mirror_wait_on_conflicts(nullptr, s, (uint64_t)offset, 1);
    job_pause_point(&s->common.job);

    // Whole chunks from there, dirty and not in flight.
    int64_t nb_chunks = 1;
    // A run is no longer than the whole buffer: 16 MiB with 64 KiB chunks allows 256 chunks.
    int64_t max_chunks = MAX((int64_t)1, (int64_t)s->buf_size / s->granularity);
    while (nb_chunks < max_chunks) {
        int64_t next = offset + nb_chunks * s->granularity;
        if (next >= s->bdev_length || !bdrv_dirty_bitmap_get(s->dirty_bitmap, next) ||
            test_bit((long)(next / s->granularity), s->in_flight_bitmap)) {
            break;
        }
        nb_chunks++;
    }
    s->dbi_offset = offset + nb_chunks * s->granularity;
    // Cleared before any query: writes arriving meanwhile set them again.
    bdrv_reset_dirty_bitmap(s->dirty_bitmap, offset, nb_chunks * s->granularity);

    // The block status query below can yield before real operations exist. The placeholder gives
    // writers that hit the claimed bits something to sleep on during that time.
    MirrorOp *pseudo = g_new0(MirrorOp, 1);
    pseudo->s = s;
    pseudo->offset = offset;
    pseudo->bytes = (uint64_t)(nb_chunks * s->granularity);
    pseudo->is_pseudo_op = true;
    yavo_co_queue_init(&pseudo->waiters);
    ops_append(s, pseudo);
    bitmap_set(s->in_flight_bitmap, (long)(offset / s->granularity), (long)nb_chunks);

    while (nb_chunks > 0 && offset < s->bdev_length) {
        int64_t io_bytes = 0;
        bool io_skipped = false;
        MirrorMethod method = MIRROR_METHOD_COPY;
        bdrv_graph_co_rdlock();
        // Asks the whole backing chain how the range reads and how far that answer holds, so that
        // runs of zeroes and unallocated areas need not be copied as data.
        int ret = bdrv_co_block_status_above(source, nullptr, offset, nb_chunks * s->granularity, &io_bytes,
                                             nullptr, nullptr);
        bdrv_graph_co_rdunlock();
        if (ret < 0) {
            io_bytes = MIN(io_bytes ? io_bytes : nb_chunks * s->granularity, max_io_bytes);
            io_bytes = MIN(nb_chunks * s->granularity, max_io_bytes);
        } else if (ret & BDRV_BLOCK_DATA) {
            io_bytes = MIN(io_bytes, max_io_bytes);
        }
        // Cut down to whole chunks, since the bitmaps cannot describe part of one. An extent
        // shorter than a chunk is raised to one chunk and copied, because the rest of that chunk
        // may have another status.
        io_bytes -= io_bytes % s->granularity;
        if (io_bytes < s->granularity) {
            io_bytes = s->granularity;
        } else if (ret >= 0 && !(ret & BDRV_BLOCK_DATA)) {
            int64_t target_offset, target_bytes;
            // Zero or discard is chosen only if the range already lies on the target's subcluster
            // borders. Otherwise the request would touch neighbouring data or be incomplete, so
            // the range is copied.
            bdrv_round_to_subclusters(blk_bs(s->target), offset, io_bytes, &target_offset, &target_bytes);
            if (target_offset == offset && target_bytes == io_bytes) {
                method = (ret & BDRV_BLOCK_ZERO) ? MIRROR_METHOD_ZERO : MIRROR_METHOD_DISCARD;
            }
        }
        // Waiting may let another operation record a fatal error, so s->ret is checked after it
        // and before new work is started.
        while (s->in_flight >= MAX_IN_FLIGHT) {
            mirror_wait_for_free_in_flight_slot(s);
        }
        if (s->ret < 0) {
            break;
        }
        // The last chunk may reach past the end of the image; the request must not.
        io_bytes = MIN(io_bytes, s->bdev_length - offset);
        io_bytes = mirror_perform(s, offset, (uint64_t)io_bytes, method, &io_skipped);
        // The rate limit counts only work that costs the target something. Skipped zeroes, and
        // zeroes or discards on a target that can unmap, are charged as 0 bytes.
        int64_t io_bytes_acct = io_bytes;
        if (io_skipped || (method != MIRROR_METHOD_COPY && write_zeroes_ok)) {
            io_bytes_acct = 0;
        }
        assert(io_bytes);
        offset += io_bytes;
        // Rounded up, so a short request at the end of the image still uses up its chunk.
        nb_chunks -= (io_bytes + s->granularity - 1) / s->granularity;
        block_job_ratelimit_processed_bytes(&s->common, (uint64_t)io_bytes_acct);
    }
    // The in-flight bits are not cleared here, since the real operations took them over and clear
    // them when they finish. Waiters on the placeholder wake up, look at the bitmap again and then
    // find those operations.
    ops_remove(s, pseudo);
    yavo_co_queue_restart_all(&pseudo->waiters);
    g_free(pseudo);
}

// Cuts the buffer into chunks and puts them on the free list. buf_size must be a multiple of the
// granularity, which mirror_start_job sees to; otherwise the unsigned counter would wrap instead
// of reaching 0.
static void mirror_free_init(MirrorJob *s)
{
    assert(!s->buf_free_count);
    int granularity = (int)s->granularity;
    size_t buf_size = s->buf_size;
    uint8_t *buf = s->buf;
    while (buf_size) {
        MirrorBuffer *cur = (MirrorBuffer *)buf;
        cur->next = s->buf_free;
        s->buf_free = cur;
        s->buf_free_count++;
        buf_size -= (size_t)granularity;
        buf += granularity;
    }
}

static void mirror_wait_for_all_io(MirrorJob *s)
{
    while (s->in_flight > 0) {
        mirror_wait_for_free_in_flight_slot(s);
    }
}

// Gives others a chance to run during the long setup loops: a real yield once per time slice,
// otherwise just a check for a pause request.
static void mirror_throttle(MirrorJob *s)
{
    uint64_t now = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
    if (now - s->last_pause_ns > (uint64_t)BLOCK_JOB_SLICE_TIME) {
        s->last_pause_ns = now;
        job_sleep_ns(&s->common.job, 0);
    } else {
        job_pause_point(&s->common.job);
    }
}

// Returns 1 if the whole length reads as zeroes, 0 if some part does not, or a negative errno. An
// answer of zero length counts as not zero, which also keeps the loop from standing still.
static int target_is_all_zeroes(BlockDriverState *bs, int64_t len)
{
    for (int64_t offset = 0; offset < len;) {
        int64_t n = 0;
        int ret = bdrv_co_block_status_above(bs, nullptr, offset, len - offset, &n, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        if (!(ret & BDRV_BLOCK_ZERO) || n <= 0) {
            return 0;
        }
        offset += n;
    }
    return 1;
}

// Decides what the first pass has to copy. It looks at whether the target already reads as zeroes,
// may zero it beforehand, and then marks the allocated parts of the source dirty. It returns 0 on
// cancellation too, so the caller has to check for that.
static int mirror_dirty_init(MirrorJob *s)
{
    BlockDriverState *bs = s->mirror_top_bs->backing->bs;
    BlockDriverState *target_bs = blk_bs(s->target);
    // When the target is to turn zeroes into holes, a chunk that merely reads as zero is not good
    // enough. The zero bitmap then stays empty so that zero writes are really sent.
    bool punch_holes = target_bs->detect_zeroes == 2 && can_write_zeroes_with_unmap(target_bs);
    long nb_chunks = (long)((s->bdev_length + s->granularity - 1) / s->granularity);
    s->zero_bitmap = bitmap_new(nb_chunks);
    int ret = 1;
    if (!s->target_is_zero) {
        bdrv_graph_co_rdlock();
        ret = target_is_all_zeroes(target_bs, s->bdev_length);
        bdrv_graph_co_rdunlock();
        if (ret < 0) {
            return ret;
        }
    }
    // Only the top layer is copied in this mode, so no zeroing pass is made. What the target holds
    // elsewhere must stay visible.
    if (s->sync_mode == MIRROR_SYNC_MODE_TOP) {
        if (ret > 0 && !punch_holes) {
            bitmap_set(s->zero_bitmap, 0, nb_chunks);
        }
    } else if (ret > 0 && !punch_holes) {
        bitmap_set(s->zero_bitmap, 0, nb_chunks);
    } else if (!can_write_zeroes_with_unmap(target_bs) || punch_holes) {
        bdrv_set_dirty_bitmap(s->dirty_bitmap, 0, s->bdev_length);
        return 0;
    } else {
        s->initial_zeroing_ongoing = true;
        // Largest multiple of the granularity below 2 GiB. For 65536 this is 32767 * 65536 =
        // 2147418112.
        int64_t step = INT32_MAX / s->granularity * s->granularity;
        for (int64_t offset = 0; offset < s->bdev_length;) {
            int64_t bytes = MIN(s->bdev_length - offset, step);
            mirror_throttle(s);
            if (job_is_cancelled(&s->common.job)) {
                s->initial_zeroing_ongoing = false;
                return 0;
            }
            // Goes round the loop again after the wait, so that cancellation is checked before the
            // next request.
            if (s->in_flight >= MAX_IN_FLIGHT) {
                mirror_wait_for_any_operation(s);
                continue;
            }
            mirror_perform(s, offset, (uint64_t)bytes, MIRROR_METHOD_ZERO, nullptr);
            offset += bytes;
        }
        // The zeroes must have landed before data is copied, or a late zero request could wipe out
        // a chunk that was just written.
        mirror_wait_for_all_io(s);
        s->initial_zeroing_ongoing = false;
    }
    int64_t step = INT32_MAX / s->granularity * s->granularity;
    for (int64_t offset = 0; offset < s->bdev_length;) {
        int64_t count = 0;
        mirror_throttle(s);
        if (job_is_cancelled(&s->common.job)) {
            return 0;
        }
        bdrv_graph_co_rdlock();
        // Marks what is allocated between the source and base_overlay, both included. The rest
        // either reads as zeroes on the prepared target or, for a top-only copy, comes from the
        // layers below.
        ret = bdrv_co_is_allocated_above(bs, s->base_overlay, true, offset,
                                         MIN(s->bdev_length - offset, step), &count);
        bdrv_graph_co_rdunlock();
        if (ret < 0) {
            return ret;
        }
        assert(count);
        if (ret > 0) {
            bdrv_set_dirty_bitmap(s->dirty_bitmap, offset, count);
        }
        offset += count;
    }
    return 0;
}

// Flushes the target and returns the result. The error ends the job only if the policy says to
// report it; otherwise the caller tries again later.
static int mirror_flush(MirrorJob *s)
{
    int ret = blk_co_flush(s->target);
    if (ret < 0) {
        if (mirror_error_action(s, false, -ret) == BLOCK_ERROR_ACTION_REPORT) {
            s->ret = ret;
        }
    }
    return ret;
}

// Main coroutine of both job types. After setup it alternates between issuing copies and waiting,
// reports ready once nothing is dirty or in flight, and then keeps following new writes until it
// is completed or cancelled. When it returns, the source is normally left drained for
// mirror_exit_common to release.
static int mirror_run(Job *job, Error **errp)
{
    MirrorJob *s = (MirrorJob *)job;
    BlockDriverState *bs = s->mirror_top_bs->backing->bs;
    MirrorTopState *mirror_top_opaque = (MirrorTopState *)s->mirror_top_bs->opaque;
    BlockDriverState *target_bs = blk_bs(s->target);
    bool need_drain = true;
    int ret = 0;
    int64_t length;
    if (job_is_cancelled(job)) {
        goto immediate_exit;
    }
    s->bdev_length = bdrv_co_getlength(bs);
    if (s->bdev_length < 0) {
        ret = (int)s->bdev_length;
        goto immediate_exit;
    }
    length = blk_co_getlength(s->target);
    if (length < 0) {
        ret = (int)length;
        goto immediate_exit;
    }
    // A commit writes into an existing backing file, which may be smaller than the image above it
    // and is grown here. A mirror target has to match in size exactly.
    if (mirror_top_opaque->is_commit) {
        if (length < s->bdev_length) {
            ret = blk_co_truncate(s->target, s->bdev_length, false, PREALLOC_MODE_OFF, 0, nullptr);
            if (ret < 0) {
                goto immediate_exit;
            }
        }
    } else if (s->bdev_length != length) {
        error_setg(errp, "Source and target image have different sizes");
        ret = -EINVAL;
        goto immediate_exit;
    }
    // With nothing to copy the job is ready at once. It still waits for completion or
    // cancellation, so that users see the usual sequence of states.
    if (s->bdev_length == 0) {
        job_transition_to_ready(job);
        set_synced(s, true);
        while (!job_cancel_requested(job) && !s->should_complete) {
            job_yield(job);
        }
        goto immediate_exit;
    }
    s->in_flight_bitmap = bitmap_new((long)((s->bdev_length + s->granularity - 1) / s->granularity));
    {
        BlockDriverInfo bdi;
        bdrv_graph_co_rdlock();
        int r = bdrv_co_get_info(target_bs, &bdi);
        bdrv_graph_co_rdunlock();
        s->target_cluster_size = r >= 0 && bdi.cluster_size ? (int)bdi.cluster_size : 512;
    }
    // The same vector is used for the read and the write, so the smaller limit applies. A limit of
    // 0 means that none was given, and 1024 is used.
    s->max_iov = MIN(bs->bl.max_iov ? bs->bl.max_iov : 1024, target_bs->bl.max_iov ? target_bs->bl.max_iov : 1024);
    s->buf = (uint8_t *)yavo_try_blockalign(bs, s->buf_size);
    if (!s->buf) {
        ret = -ENOMEM;
        goto immediate_exit;
    }
    mirror_free_init(s);
    s->last_pause_ns = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
    if (s->sync_mode != MIRROR_SYNC_MODE_NONE) {
        ret = mirror_dirty_init(s);
        if (ret < 0 || job_is_cancelled(job)) {
            goto immediate_exit;
        }
    }
    // From here on the filter can use the job. It must come after the bitmaps and the length are
    // set up, since synchronous writes rely on them.
    mirror_top_opaque->job = s;
    s->dbi_offset = 0;
    for (;;) {
        if (s->ret < 0) {
            ret = s->ret;
            goto immediate_exit;
        }
        job_pause_point(job);
        if (job_is_cancelled(job)) {
            ret = 0;
            goto immediate_exit;
        }
        int64_t cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        // What is left is the sum of three parts: running background copies, dirty bytes and
        // running synchronous writes. Starting a copy moves its bytes from the dirty count to the
        // in-flight count.
        job_progress_set_remaining(job, (uint64_t)(s->bytes_in_flight + cnt + s->active_write_bytes_in_flight));
        uint64_t delta = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_REALTIME) - s->last_pause_ns;
        job_lock();
        BlockDeviceIoStatus iostatus = s->common.iostatus;
        job_unlock();
        if (delta < (uint64_t)BLOCK_JOB_SLICE_TIME && iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
            // There is no point in starting more when the slots or buffers are used up, or when
            // the only thing left is to wait for running copies to end.
            if (s->in_flight >= MAX_IN_FLIGHT || s->buf_free_count == 0 || (cnt == 0 && s->in_flight > 0)) {
                mirror_wait_for_free_in_flight_slot(s);
                continue;
            } else if (cnt != 0) {
                mirror_iteration(s);
            }
        }
        bool should_complete = false;
        // The bulk copy is done for the moment. The target is flushed before the job is reported
        // ready, so ready means that the copied data has reached stable storage.
        if (s->in_flight == 0 && cnt == 0) {
            if (!job_is_ready(job)) {
                if (mirror_flush(s) < 0) {
                    continue;
                }
                job_transition_to_ready(job);
            }
            // In background mode a write can make the target stale at any time, so only the
            // write-blocking mode may claim to be synced.
            if (!copy_mode_is_background(s)) {
                set_synced(s, true);
            }
            // A cancel request on a ready job also ends it through this path. The target is then a
            // consistent copy, but no node is replaced, because s->should_complete stays false.
            should_complete = s->should_complete || job_cancel_requested(job);
            // The flush can yield and let new writes in, so the earlier count may be out of date.
            cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        }
        if (cnt == 0 && should_complete) {
            // Set before draining, because the drain polls mirror_drained_poll and would otherwise
            // wait for this very coroutine.
            s->in_drain = true;
            bdrv_drained_begin(bs);
            assert(s->in_active_write_counter == 0);
            // Requests that were still running when the drain began may have dirtied something. In
            // that case the source is released and the loop goes on copying; otherwise it stays
            // drained until the graph has been switched over.
            cnt = bdrv_get_dirty_count(s->dirty_bitmap);
            if (cnt > 0 || mirror_flush(s) < 0) {
                bdrv_drained_end(bs);
                s->in_drain = false;
                continue;
            }
            ret = 0;
            need_drain = false;
            break;
        }
        // A ready job sleeps only if it found nothing to do, so fresh writes are picked up without
        // delay. Before that, and when it is about to finish, the speed limit decides how long to
        // sleep.
        if (job_is_ready(job) && !should_complete) {
            if (s->in_flight == 0 && cnt == 0) {
                job_sleep_ns(job, BLOCK_JOB_SLICE_TIME);
            }
        } else {
            block_job_ratelimit_sleep(&s->common);
        }
        s->last_pause_ns = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
    }

// Also reached on success. Operations still running use the buffer and the bitmaps, so they must
// finish before these are freed.
immediate_exit:
    if (s->in_flight > 0) {
        mirror_wait_for_all_io(s);
    }
    assert(s->in_flight == 0);
    yavo_vfree(s->buf);
    s->buf = nullptr;
    g_free(s->zero_bitmap);
    s->zero_bitmap = nullptr;
    g_free(s->in_flight_bitmap);
    s->in_flight_bitmap = nullptr;
    // The drain left over from a successful finish is kept. The other exits begin one here, since
    // mirror_exit_common ends exactly one drain on the source.
    if (need_drain) {
        s->in_drain = true;
        bdrv_drained_begin(bs);
    }
    return ret;
}

// Teardown shared by prepare and abort. On success it fixes the target's backing link and, if
// completion was asked for, puts the target in place of the source. In both cases it then removes
// the filter and the job's links. The order matters, as permissions and references must be dropped
// or taken before each change of the graph.
static int mirror_exit_common(Job *job)
{
    MirrorJob *s = (MirrorJob *)job;
    BlockJob *bjob = &s->common;
    if (s->prepared) {
        return 0;
    }
    s->prepared = true;
    bool failed = job->ret < 0;
    int ret = 0;
    Error *local_err = nullptr;
    BlockDriverState *mirror_top_bs = s->mirror_top_bs;
    MirrorTopState *bs_opaque = (MirrorTopState *)mirror_top_bs->opaque;
    BlockDriverState *src = mirror_top_bs->backing->bs;
    BlockDriverState *target_bs = blk_bs(s->target);
    if (bdrv_chain_contains(src, target_bs)) {
        bdrv_unfreeze_backing_chain(mirror_top_bs, target_bs);
    }
    bdrv_release_dirty_bitmap(s->dirty_bitmap);
    s->dirty_bitmap = nullptr;
    // Extra references, since removing links below could otherwise free these nodes before their
    // drains are ended.
    bdrv_ref(src);
    bdrv_ref(mirror_top_bs);
    bdrv_ref(target_bs);
    // Gives up the job's write permission on the target before it is put somewhere else, where
    // that permission could conflict with other users.
    blk_unref(s->target);
    s->target = nullptr;
    bdrv_drained_begin(mirror_top_bs);
    bdrv_drained_begin(target_bs);
    // The filter now needs nothing from the source, so the source may become the target's backing
    // node or be replaced. No new write may pass through the filter from here on, which is why it
    // was drained first.
    bs_opaque->stop = true;
    bdrv_refresh_perms(mirror_top_bs, nullptr);

    if (!failed) {
        if (s->backing_mode == MIRROR_SOURCE_BACKING_CHAIN) {
            BlockDriverState *unfiltered_target = bdrv_skip_filters(target_bs);
            // With sync mode none the target holds only what was written since the start, so it
            // needs the source itself below it. Otherwise it gets the base that the copy left out,
            // which is null for a full copy.
            BlockDriverState *backing = s->sync_mode == MIRROR_SYNC_MODE_NONE ? src : s->base;
            BdrvChild *cow = unfiltered_target->backing;
            if ((cow ? cow->bs : nullptr) != backing) {
                if (bdrv_set_backing_hd(unfiltered_target, backing, &local_err) < 0) {
                    error_report_err(local_err);
                    local_err = nullptr;
                    ret = -EPERM;
                }
            }
        } else if (s->backing_mode == MIRROR_OPEN_BACKING_CHAIN) {
            assert(!target_bs->backing);
            ret = bdrv_open_backing_file(bdrv_skip_filters(target_bs), nullptr, "backing", &local_err);
            if (ret < 0) {
                error_report_err(local_err);
                local_err = nullptr;
            }
        }
        if (s->should_complete && ret == 0) {
            BlockDriverState *to_replace = s->to_replace ? s->to_replace : src;
            // The target takes over the read-only state of the node it stands in for. After an
            // active commit this can make the base read-only or leave it writable, depending on
            // the top image.
            if (bdrv_is_read_only(to_replace) != bdrv_is_read_only(target_bs)) {
                bdrv_reopen_set_read_only(target_bs, bdrv_is_read_only(to_replace), nullptr);
            }
            assert(s->in_drain);
            bdrv_drained_begin(to_replace);
            // The graph may have changed since completion was requested, so the check is repeated
            // right before the switch.
            if (bdrv_recurse_can_replace(src, to_replace)) {
                if (bdrv_replace_node(to_replace, target_bs, &local_err) < 0) {
                    error_report_err(local_err);
                    local_err = nullptr;
                    ret = -EPERM;
                }
            } else {
                error_report("Can no longer replace '%s' by '%s', because it can no longer be "
                             "guaranteed that doing so would not lead to an abrupt change of visible data",
                             to_replace->node_name, target_bs->node_name);
                ret = -EPERM;
            }
            bdrv_drained_end(to_replace);
        }
    }
    // Undoes the blocker and the reference taken in mirror_complete, whether or not the
    // replacement took place.
    if (s->to_replace) {
        bdrv_op_unblock_all(s->to_replace, s->replace_blocker);
        error_free(s->replace_blocker);
        s->replace_blocker = nullptr;
        bdrv_unref(s->to_replace);
        s->to_replace = nullptr;
    }
    g_free(s->replaces);
    s->replaces = nullptr;

    // The job's own links to the nodes carry permission limits that could forbid the change below,
    // so they go first.
    block_job_remove_all_bdrv(bjob);
    // The node below the filter is read afresh here, because the replacement above may have moved
    // the filter's child link from the source to the target.
    if (bdrv_replace_node(mirror_top_bs, mirror_top_bs->backing->bs, &local_err) < 0) {
        error_report_err(local_err);
        abort();
    }
    bs_opaque->job = nullptr;
    if (failed && s->base_ro && !bdrv_is_read_only(target_bs)) {
        bdrv_reopen_set_read_only(target_bs, true, nullptr);
    }
    bdrv_drained_end(target_bs);
    bdrv_unref(target_bs);
    // Ends the drain that mirror_run began before it returned.
    bdrv_drained_end(src);
    bdrv_drained_end(mirror_top_bs);
    s->in_drain = false;
    bdrv_unref(mirror_top_bs);
    bdrv_unref(src);
    return ret;
}

static int mirror_prepare(Job *job)
{
    return mirror_exit_common(job);
}

static void mirror_abort(Job *job)
{
    int ret = mirror_exit_common(job);
    assert(ret == 0);
}

// Asks a ready job to finish; the real work is done later in mirror_run and mirror_exit_common. A
// repeated call does not look up the node again, so the blocker and the reference are taken once.
static void mirror_complete(Job *job, Error **errp)
{
    MirrorJob *s = (MirrorJob *)job;
    if (!job_is_ready(job)) {
        error_setg(errp, "The active block job '%s' cannot be completed", job->id);
        return;
    }
    if (!s->should_complete) {
        if (s->replaces) {
            s->to_replace = bdrv_find_node(s->replaces);
            if (!s->to_replace) {
                error_setg(errp, "Node name '%s' not found", s->replaces);
                return;
            }
            // Keeps other operations off the node until the switch, and the reference keeps it
            // alive for that long.
            error_setg(&s->replace_blocker, "block device is in use by block-job-complete");
            bdrv_op_block_all(s->to_replace, s->replace_blocker);
            bdrv_ref(s->to_replace);
        }
        s->should_complete = true;
    }
    job_lock();
    // A paused job is not woken; it sees should_complete after it has been resumed.
    if (!job->paused) {
        job_unlock();
        job_enter(job);
    } else {
        job_unlock();
    }
}

// Called at a pause point. A paused job must have no requests running, so they are waited for
// here.
static void mirror_pause(Job *job)
{
    mirror_wait_for_all_io((MirrorJob *)job);
}

// Tells a drain whether it still has to wait. A job that is not paused, not force-cancelled and
// not draining by itself may issue more requests at any moment, so it counts as busy even with
// nothing in flight.
static bool mirror_drained_poll(BlockJob *job)
{
    MirrorJob *s = (MirrorJob *)job;
    job_lock();
    bool busy = !job->job.paused && !(job->job.cancelled && job->job.force_cancel) && !s->in_drain;
    job_unlock();
    return busy || s->in_flight > 0;
}

// Returns whether the cancellation is to be treated as forced. A ready job that is cancelled
// softly still finishes its copy, so false is returned and its requests are left alone; otherwise
// the target's running requests are cut short.
static bool mirror_cancel(Job *job, bool force)
{
    MirrorJob *s = (MirrorJob *)job;
    if (!force && job_is_ready(job)) {
        return false;
    }
    if (s->target) {
        bdrv_cancel_in_flight(blk_bs(s->target));
    }
    return true;
}

// Same rule as mirror_cancel, but running requests on the base are left to finish.
static bool commit_active_cancel(Job *job, bool force)
{
    return force || !job_is_ready(job);
}

static void mirror_change(BlockJob *job, BlockJobChangeOptions *opts, Error **errp)
{
    MirrorJob *s = (MirrorJob *)job;
    MirrorCopyMode want = opts->u.mirror.copy_mode;
    if (__atomic_load_n(&s->copy_mode, __ATOMIC_SEQ_CST) == want) {
        return;
    }
    // Only the change from background to write-blocking is possible. After it, new writes are
    // copied at once while the job works off what is still dirty.
    if (want == MIRROR_COPY_MODE_BACKGROUND) {
        error_setg(errp, "Change to copy mode '%s' is not implemented", MirrorCopyMode_lookup.array[want]);
        return;
    }
    // The exchange succeeds only if the mode is still background. On failure it stores the mode it
    // found in expected, which the error message then names.
    MirrorCopyMode expected = MIRROR_COPY_MODE_BACKGROUND;
    if (!__atomic_compare_exchange_n(&s->copy_mode, &expected, want, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        error_setg(errp, "Expected current copy mode '%s', got '%s'",
                   MirrorCopyMode_lookup.array[MIRROR_COPY_MODE_BACKGROUND], MirrorCopyMode_lookup.array[expected]);
    }
}

static void mirror_query(BlockJob *job, BlockJobInfo *info)
{
    MirrorJob *s = (MirrorJob *)job;
    info->u.mirror.actively_synced = __atomic_load_n(&s->actively_synced, __ATOMIC_SEQ_CST);
}

static const BlockJobDriver mirror_job_driver = {
    .job_driver =
        {
            .instance_size = sizeof(MirrorJob),
            .type = JOB_TYPE_MIRROR,
            .run = mirror_run,
            .pause = mirror_pause,
            .user_resume = block_job_user_resume,
            .complete = mirror_complete,
            .prepare = mirror_prepare,
            .abort = mirror_abort,
            .cancel = mirror_cancel,
            .free = block_job_free,
        },
    .drained_poll = mirror_drained_poll,
    .change = mirror_change,
    .query = mirror_query,
};

static const BlockJobDriver commit_active_job_driver = {
    .job_driver =
        {
            .instance_size = sizeof(MirrorJob),
            .type = JOB_TYPE_COMMIT,
            .run = mirror_run,
            .pause = mirror_pause,
            .user_resume = block_job_user_resume,
            .complete = mirror_complete,
            .prepare = mirror_prepare,
            .abort = mirror_abort,
            .cancel = commit_active_cancel,
            .free = block_job_free,
        },
    .drained_poll = mirror_drained_poll,
};

// ---------------------------------------------------------------------------
// Writes through the filter

static void do_sync_target_write(MirrorJob *job, MirrorMethod method, uint64_t offset, uint64_t bytes,
                                 YAVOIOVector *yiov, int flags)
{
    uint64_t g = (uint64_t)job->granularity;
    size_t yiov_offset = 0;
    // The write begins inside a chunk that is already dirty. That chunk will be copied as a whole
    // later, so its part is left out here. With 64 KiB chunks, offset 60000 and 150000 bytes, this
    // skips 5536 bytes and leaves offset 65536 with 144464 bytes.
    if (offset % g && bdrv_dirty_bitmap_get(job->dirty_bitmap, (int64_t)offset)) {
        uint64_t skip = MIN(g - offset % g, bytes);
        offset += skip;
        bytes -= skip;
        yiov_offset += skip;
        if (!bytes) {
            return;
        }
    }
    // Same for the end. In that example the write ends at 210000, which is 13392 bytes into its
    // chunk; if the chunk is dirty, 131072 bytes remain. If nothing remains, the whole write is
    // left to the background copy.
    if ((offset + bytes) % g && bdrv_dirty_bitmap_get(job->dirty_bitmap, (int64_t)(offset + bytes - 1))) {
        uint64_t tail = (offset + bytes) % g;
        if (tail >= bytes) {
            return;
        }
        bytes -= tail;
    }
    // Rounded inward, because only chunks that this write covers completely are brought up to date
    // by it. In the example these are chunks 1 and 2, from 65536 to 196608.
    uint64_t dirty_offset = (offset + g - 1) / g * g;
    uint64_t dirty_end = (offset + bytes) / g * g;
    if (dirty_end > dirty_offset) {
        bdrv_reset_dirty_bitmap(job->dirty_bitmap, (int64_t)dirty_offset, (int64_t)(dirty_end - dirty_offset));
    }
    job_progress_increase_remaining(&job->common.job, bytes);
    job->active_write_bytes_in_flight += (int64_t)bytes;
    // Rounded outward, unlike the range above: even a partial data write means that its chunk can
    // no longer be taken as all zeroes.
    long zfirst = (long)(offset / g), zcount = (long)((offset + bytes + g - 1) / g) - zfirst;
    int ret = 0;
    switch (method) {
    case MIRROR_METHOD_COPY:
        if (job->zero_bitmap) {
            bitmap_clear(job->zero_bitmap, zfirst, zcount);
        }
        {
            YAVOIOVector part;
            // Leaves out the skipped head, so the buffer position still matches the moved offset.
            yavo_iovec_init_slice(&part, yiov, yiov_offset, (size_t)bytes);
            ret = blk_co_pwritev(job->target, (int64_t)offset, (int64_t)bytes, &part, flags);
            yavo_iovec_destroy(&part);
        }
        break;
    case MIRROR_METHOD_ZERO:
        assert(!yiov);
        if (job->zero_bitmap && (long)find_next_zero_bit(job->zero_bitmap, (unsigned long)(zfirst + zcount),
                                                         (unsigned long)zfirst) >= zfirst + zcount) {
            break;
        }
        ret = blk_co_pwrite_zeroes(job->target, (int64_t)offset, (int64_t)bytes, flags);
        // Just the fully covered chunks are noted as zero, since the rest of a partly zeroed one
        // is unknown.
        if (ret >= 0 && job->zero_bitmap && dirty_end > dirty_offset) {
            bitmap_set(job->zero_bitmap, (long)(dirty_offset / g), (long)((dirty_end - dirty_offset) / g));
        }
        break;
    case MIRROR_METHOD_DISCARD:
        assert(!yiov);
        if (job->zero_bitmap) {
            bitmap_clear(job->zero_bitmap, zfirst, zcount);
        }
        ret = blk_co_pdiscard(job->target, (int64_t)offset, (int64_t)bytes);
        break;
    }
    job->active_write_bytes_in_flight -= (int64_t)bytes;
    if (ret >= 0) {
        job_progress_update(&job->common.job, bytes);
    } else {
        // Rounded outward, so partly written chunks are copied again in full. The writer does not
        // see this error, as its write to the source has succeeded.
        uint64_t start = offset / g * g, end = (offset + bytes + g - 1) / g * g;
        bdrv_set_dirty_bitmap(job->dirty_bitmap, (int64_t)start, (int64_t)(end - start));
        BlockErrorAction action = mirror_error_action(job, false, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && !job->ret) {
            job->ret = ret;
        }
    }
}

// Registers a write before it goes to the source and claims its chunks. Waiting for overlapping
// operations first keeps an older background copy from landing on the target after the new data.
static MirrorOp *active_write_prepare(MirrorJob *s, uint64_t offset, uint64_t bytes)
{
    MirrorOp *op = g_new0(MirrorOp, 1);
    op->s = s;
    op->offset = (int64_t)offset;
    op->bytes = bytes;
    op->is_active_write = true;
    op->is_in_flight = true;
    // The write runs in the caller's own coroutine; no new one is created for it.
    op->co = yavo_coroutine_self();
    yavo_co_queue_init(&op->waiters);
    ops_append(s, op);
    s->in_active_write_counter++;
    mirror_wait_on_conflicts(op, s, offset, bytes);
    uint64_t g = (uint64_t)s->granularity;
    // Set only after the wait, when no other operation is known to hold these chunks. The count
    // runs from the first chunk touched to the last, both included.
    bitmap_set(s->in_flight_bitmap, (long)(offset / g), (long)((offset + bytes + g - 1) / g - offset / g));
    return op;
}

// Counterpart of active_write_prepare, called after both sides have been written. It releases the
// chunks, wakes the waiters and frees the operation.
static void active_write_settle(MirrorOp *op)
{
    MirrorJob *s = op->s;
    uint64_t g = (uint64_t)s->granularity;
    if (!--s->in_active_write_counter && __atomic_load_n(&s->actively_synced, __ATOMIC_SEQ_CST)) {
        BdrvChild *source = s->mirror_top_bs->backing;
        // The claim of being synced can be checked only if the filter is the sole parent of the
        // source. Another parent could change the source without passing through the filter.
        if (source->bs->parents == source && !source->next_parent) {
            assert(!bdrv_get_dirty_count(s->dirty_bitmap));
        }
    }
    uint64_t first = (uint64_t)op->offset / g;
    bitmap_clear(s->in_flight_bitmap, (long)first, (long)(((uint64_t)op->offset + op->bytes + g - 1) / g - first));
    ops_remove(s, op);
    yavo_co_queue_restart_all(&op->waiters);
    g_free(op);
}

// Decides for each write whether it goes to the target right away. If the job is missing, failed
// or cancelled, or runs in background mode, the write is just marked dirty.
static bool should_copy_to_target(MirrorTopState *s)
{
    return s->job && s->job->ret >= 0 && !job_is_cancelled(&s->job->common.job) &&
           __atomic_load_n(&s->job->copy_mode, __ATOMIC_SEQ_CST) == MIRROR_COPY_MODE_WRITE_BLOCKING;
}

static int bdrv_mirror_top_do_write(BlockDriverState *bs, MirrorMethod method, bool copy_to_target,
                                    uint64_t offset, uint64_t bytes, YAVOIOVector *yiov, int flags)
{
    MirrorTopState *s = (MirrorTopState *)bs->opaque;
    MirrorOp *op = nullptr;
    // The chunks must be claimed before the source is written, so that the background copy cannot
    // read them halfway through the change.
    if (copy_to_target) {
        op = active_write_prepare(s->job, offset, bytes);
    }
    int ret;
    switch (method) {
    case MIRROR_METHOD_COPY:
        ret = bdrv_co_pwritev(bs->backing, (int64_t)offset, (int64_t)bytes, yiov, (BdrvRequestFlags)flags);
        break;
    case MIRROR_METHOD_ZERO:
        ret = bdrv_co_pwrite_zeroes(bs->backing, (int64_t)offset, (int64_t)bytes, (BdrvRequestFlags)flags);
        break;
    default:
        ret = bdrv_co_pdiscard(bs->backing, (int64_t)offset, (int64_t)bytes);
        break;
    }
    // The bitmap is marked after the source write. Marking it earlier would let the job copy the
    // old content and clear the bit before the new data is there. It is marked on failure too, as
    // part of the range may have been changed.
    if (!copy_to_target) {
        if (s->job) {
            set_synced(s->job, false);
        }
        bdrv_set_dirty_bitmap(s->dirty_bitmap, (int64_t)offset, (int64_t)bytes);
    }
    if (ret >= 0 && copy_to_target) {
        do_sync_target_write(s->job, method, offset, bytes, yiov, flags);
    }
    if (copy_to_target) {
        active_write_settle(op);
    }
    // Result of the source write alone. Errors on the target side are kept in the job.
    return ret;
}

static int bdrv_mirror_top_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                  BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->backing, offset, bytes, yiov, flags);
}

static int bdrv_mirror_top_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                   BdrvRequestFlags flags)
{
    MirrorTopState *s = (MirrorTopState *)bs->opaque;
    bool copy_to_target = should_copy_to_target(s);
    // Without a synchronous copy the caller's buffer is read only once, so no private copy of it
    // is needed.
    if (!copy_to_target) {
        return bdrv_mirror_top_do_write(bs, MIRROR_METHOD_COPY, false, (uint64_t)offset, (uint64_t)bytes, yiov,
                                        flags);
    }
    // Source and target get the same bytes, whatever the writer does with
    // its buffer meanwhile.
    void *bounce = yavo_blockalign(bs, (size_t)bytes);
    yavo_iovec_to_buf(yiov, 0, bounce, (size_t)bytes);
    YAVOIOVector bounce_yiov;
    yavo_iovec_init(&bounce_yiov, 1);
    yavo_iovec_add(&bounce_yiov, bounce, (size_t)bytes);
    int ret = bdrv_mirror_top_do_write(bs, MIRROR_METHOD_COPY, true, (uint64_t)offset, (uint64_t)bytes,
                                       &bounce_yiov, flags);
    yavo_iovec_destroy(&bounce_yiov);
    yavo_vfree(bounce);
    return ret;
}

static int bdrv_mirror_top_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                         BdrvRequestFlags flags)
{
    MirrorTopState *s = (MirrorTopState *)bs->opaque;
    // The decision is made once and passed down, so preparing and settling a write always match
    // even if the copy mode changes in between.
    return bdrv_mirror_top_do_write(bs, MIRROR_METHOD_ZERO, should_copy_to_target(s), (uint64_t)offset,
                                    (uint64_t)bytes, nullptr, flags);
}

static int bdrv_mirror_top_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    MirrorTopState *s = (MirrorTopState *)bs->opaque;
    return bdrv_mirror_top_do_write(bs, MIRROR_METHOD_DISCARD, should_copy_to_target(s), (uint64_t)offset,
                                    (uint64_t)bytes, nullptr, 0);
}

static int bdrv_mirror_top_flush(BlockDriverState *bs)
{
    return bs->backing ? bdrv_co_flush(bs->backing->bs) : 0;
}

static int64_t bdrv_mirror_top_getlength(BlockDriverState *bs)
{
    return bs->backing ? bdrv_co_getlength(bs->backing->bs) : bs->total_sectors * 512;
}

static void bdrv_mirror_top_refresh_filename(BlockDriverState *bs)
{
    if (bs->backing) {
        g_strlcpy(bs->exact_filename, bs->backing->bs->filename, 260);
    }
}

static void bdrv_mirror_top_child_perm(BlockDriverState *bs, BdrvChild *, unsigned role, uint64_t perm,
                                       uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    MirrorTopState *s = (MirrorTopState *)bs->opaque;
    // A stopped filter must not stand in the way of graph changes, so it wants nothing and shares
    // everything.
    if (s && s->stop) {
        *nperm = 0;
        *nshared = BLK_PERM_ALL;
        return;
    }
    bdrv_default_perms(bs, role, perm, shared, nperm, nshared);
    // In a commit the job itself writes to the base below this filter. The filter therefore has to
    // share write access and cannot demand a consistent read, or the job would block itself.
    if (s && s->is_commit) {
        *nperm &= ~(uint64_t)BLK_PERM_CONSISTENT_READ;
        *nshared |= BLK_PERM_WRITE;
    }
}

static int bdrv_mirror_top_open(BlockDriverState *, YDict *, int, Error **)
{
    return 0;
}

static void bdrv_mirror_top_close(BlockDriverState *)
{
}

static const BlockNodeDriver bdrv_mirror_top = {
    .format_name = "mirror_top",
    .instance_size = sizeof(MirrorTopState),
    .supports_backing = true,
    .is_filter = true,
    .bdrv_refresh_filename = bdrv_mirror_top_refresh_filename,
    .bdrv_open = bdrv_mirror_top_open,
    .bdrv_close = bdrv_mirror_top_close,
    .bdrv_co_preadv = bdrv_mirror_top_preadv,
    .bdrv_co_pwritev = bdrv_mirror_top_pwritev,
    .bdrv_co_pwrite_zeroes = bdrv_mirror_top_pwrite_zeroes,
    .bdrv_co_pdiscard = bdrv_mirror_top_pdiscard,
    .bdrv_co_flush = bdrv_mirror_top_flush,
    .bdrv_co_getlength = bdrv_mirror_top_getlength,
    .bdrv_child_perm = bdrv_mirror_top_child_perm,
};

// ---------------------------------------------------------------------------
// Starting

static void mirror_drop_filter(BlockDriverState *bs, BlockDriverState *mirror_top_bs)
{
    MirrorTopState *st = (MirrorTopState *)mirror_top_bs->opaque;
    st->stop = true;
    Error *local_err = nullptr;
    bdrv_drained_begin(bs);
    assert(mirror_top_bs->backing && mirror_top_bs->backing->bs == bs);
    bdrv_refresh_perms(mirror_top_bs, nullptr);
    if (bdrv_replace_node(mirror_top_bs, bs, &local_err) < 0) {
        error_report_err(local_err);
        abort();
    }
    bdrv_drained_end(bs);
    if (st->dirty_bitmap) {
        bdrv_release_dirty_bitmap(st->dirty_bitmap);
        st->dirty_bitmap = nullptr;
    }
    bdrv_unref(mirror_top_bs);
}

static BlockJob *mirror_start_job(const char *job_id, BlockDriverState *bs, int creation_flags,
                                  BlockDriverState *target, const char *replaces, int64_t speed,
                                  uint32_t granularity, int64_t buf_size, MirrorSyncMode sync_mode,
                                  MirrorBackingMode backing_mode, bool target_is_zero,
                                  BlockdevOnError on_source_error, BlockdevOnError on_target_error, bool unmap,
                                  void (*cb)(void *opaque, int ret), void *opaque,
                                  const BlockJobDriver *driver, BlockDriverState *base, bool auto_complete,
                                  const char *filter_node_name, bool is_mirror, MirrorCopyMode copy_mode,
                                  bool base_ro, Error **errp)
{
    // A granularity of 0 means that a default is derived from the target. Chunk sizes must be a
    // power of two.
    if (granularity == 0) {
        granularity = bdrv_get_default_bitmap_granularity(target);
    }
    assert(!(granularity & (granularity - 1)));
    if (buf_size < 0) {
        error_setg(errp, "Invalid parameter 'buf-size'");
        return nullptr;
    }
    if (bdrv_skip_filters(bs) == bdrv_skip_filters(target)) {
        error_setg(errp, "Can't mirror node into itself");
        return nullptr;
    }
    // True for an active commit, where the target lies below the source. It decides on
    // permissions, on freezing the chain and on whether the target may be grown.
    bool target_is_backing = bdrv_chain_contains(bs, target);
    BlockDriverState *mirror_top_bs = bdrv_new_open_driver(&bdrv_mirror_top, filter_node_name, BDRV_O_RDWR, errp);
    if (!mirror_top_bs) {
        return nullptr;
    }
    // Without a name from the user the node counts as internal.
    if (!filter_node_name) {
        mirror_top_bs->implicit = true;
    }
    mirror_top_bs->never_freeze = true;
    // Gives the filter the length of the source before it has a child to ask.
    mirror_top_bs->total_sectors = bs->total_sectors;
    mirror_top_bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED;
    mirror_top_bs->supported_zero_flags = BDRV_REQ_WRITE_UNCHANGED | BDRV_REQ_NO_FALLBACK;
    MirrorTopState *bs_opaque = (MirrorTopState *)mirror_top_bs->opaque;
    bs_opaque->is_commit = target_is_backing;

    Error *local_err = nullptr;
    // The filter and its bitmap are put in place with no request running, so a write cannot slip
    // past unrecorded.
    bdrv_drained_begin(bs);
    int ret = bdrv_append(mirror_top_bs, bs, &local_err);
    if (ret == 0) {
        bs_opaque->dirty_bitmap = bdrv_create_dirty_bitmap(mirror_top_bs, granularity, nullptr, &local_err);
        if (bs_opaque->dirty_bitmap) {
            // Automatic recording is switched off; bdrv_mirror_top_do_write sets the bits itself,
            // as it must leave out the writes it copies at once.
            bdrv_disable_dirty_bitmap(bs_opaque->dirty_bitmap);
        }
    }
    bdrv_drained_end(bs);
    if (ret < 0) {
        bdrv_unref(mirror_top_bs);
        error_propagate(errp, local_err);
        return nullptr;
    }
    if (!bs_opaque->dirty_bitmap) {
        error_propagate(errp, local_err);
        mirror_drop_filter(bs, mirror_top_bs);
        return nullptr;
    }

    MirrorJob *s = (MirrorJob *)block_job_create(
        job_id, driver, nullptr, mirror_top_bs, BLK_PERM_CONSISTENT_READ,
        BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE, speed, creation_flags, cb, opaque,
        errp);
    if (!s) {
        mirror_drop_filter(bs, mirror_top_bs);
        return nullptr;
    }
    // The job's link holds the filter from now on.
    bdrv_unref(mirror_top_bs);
    s->mirror_top_bs = mirror_top_bs;
    s->base_ro = base_ro;

    uint64_t target_perms = BLK_PERM_WRITE;
    uint64_t target_shared_perms = BLK_PERM_WRITE_UNCHANGED;
    if (target_is_backing) {
        int64_t bs_size = bdrv_getlength(bs);
        if (bs_size < 0) {
            error_setg_errno(errp, (int)-bs_size, "Could not inquire top image size");
            goto fail;
        }
        int64_t target_size = bdrv_getlength(target);
        if (target_size < 0) {
            error_setg_errno(errp, (int)-target_size, "Could not inquire base image size");
            goto fail;
        }
        // The base will have to grow to the size of the source, which mirror_run can do only with
        // the resize permission.
        if (target_size < bs_size) {
            target_perms |= BLK_PERM_RESIZE;
        }
        // The base is also part of the chain that is being read and written through, so these
        // users must be allowed next to the job.
        target_shared_perms |= BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
    } else {
        BlockDriverState *filtered_target = bdrv_skip_filters(target);
        if (filtered_target != target && bdrv_chain_contains(bs, filtered_target)) {
            error_setg(errp, "Cannot mirror to a filter on top of a node in the source's backing chain");
            goto fail;
        }
    }
    s->target = blk_new(target_perms, target_shared_perms);
    if (blk_insert_bs(s->target, target, errp) < 0) {
        goto fail;
    }
    if (is_mirror) {
        blk_set_force_allow_inactivate(s->target);
    }
    blk_set_allow_aio_context_change(s->target, true);
    blk_set_disable_request_queuing(s->target, true);

    s->replaces = g_strdup(replaces);
    s->on_source_error = on_source_error;
    s->on_target_error = on_target_error;
    s->sync_mode = sync_mode;
    s->backing_mode = backing_mode;
    s->target_is_zero = target_is_zero;
    s->copy_mode = copy_mode;
    s->base = base;
    s->base_overlay = bdrv_find_overlay(bs, base);
    s->granularity = granularity;
    // Rounded up to whole chunks, as mirror_free_init needs. With 65536-byte chunks, 100000 bytes
    // become 131072; a size of 0 selects the 16 MiB default.
    s->buf_size = (size_t)((buf_size ? buf_size : DEFAULT_MIRROR_BUF_SIZE) + granularity - 1) / granularity *
                  granularity;
    s->dirty_bitmap = bs_opaque->dirty_bitmap;
    s->unmap = unmap;
    // The job then finishes by itself as soon as it has caught up, without waiting for
    // mirror_complete.
    if (auto_complete) {
        s->should_complete = true;
    }

    if (block_job_add_bdrv(&s->common, "source", bs, 0,
                           BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE | BLK_PERM_CONSISTENT_READ, errp) < 0) {
        goto fail;
    }
    // This asks for no permission and shares all of them, so a refusal is not expected.
    if (block_job_add_bdrv(&s->common, "target", target, 0, BLK_PERM_ALL, errp) < 0) {
        abort();
    }
    if (target_is_backing) {
        BlockDriverState *iter, *filtered_target;
        uint64_t iter_shared_perms;
        filtered_target = bdrv_skip_filters(target);
        assert(bdrv_skip_filters(bdrv_filter_or_cow_child(bdrv_find_overlay(bs, target))->bs) ==
               filtered_target);
        // The nodes between source and base will no longer be valid by themselves once the base is
        // changed, so a consistent read of them is not shared.
        iter_shared_perms = BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE;
        for (iter = bdrv_filter_or_cow_child(bs)->bs; iter != target;
             iter = bdrv_filter_or_cow_child(iter)->bs) {
            // From here down there are only filters on the base, and they read the same as the
            // base itself, so consistent reads can be allowed again.
            if (iter == filtered_target) {
                iter_shared_perms |= BLK_PERM_CONSISTENT_READ;
            }
            if (block_job_add_bdrv(&s->common, "intermediate node", iter, 0, iter_shared_perms, errp) < 0) {
                goto fail;
            }
        }
        // Nobody may change the backing links between source and base while the job relies on
        // them. mirror_exit_common lifts this.
        if (bdrv_freeze_backing_chain(mirror_top_bs, target, errp) < 0) {
            goto fail;
        }
    }
    job_start(&s->common.job);
    return &s->common;

// Undoes a start that failed after the job was created. The job's link is what holds the filter,
// so an own reference is needed before the job goes; mirror_drop_filter gives it back.
fail:
    bdrv_ref(mirror_top_bs);
    g_free(s->replaces);
    s->replaces = nullptr;
    if (s->target) {
        blk_unref(s->target);
        s->target = nullptr;
    }
    bs_opaque->job = nullptr;
    bs_opaque->dirty_bitmap = s->dirty_bitmap ? s->dirty_bitmap : bs_opaque->dirty_bitmap;
    job_early_fail(&s->common.job);
    mirror_drop_filter(bs, mirror_top_bs);
    return nullptr;
}

void mirror_start(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                  const char *replaces, int creation_flags, int64_t speed, uint32_t granularity,
                  int64_t buf_size, MirrorSyncMode mode, MirrorBackingMode backing_mode,
                  bool target_is_zero, BlockdevOnError on_source_error,
                  BlockdevOnError on_target_error, bool unmap, const char *filter_node_name,
                  MirrorCopyMode copy_mode, Error **errp)
{
    // The remaining modes differ in what mirror_dirty_init marks: one layer for top, the whole
    // chain for full. For none that step is skipped, and only new writes are copied.
    if (mode == MIRROR_SYNC_MODE_INCREMENTAL || mode == MIRROR_SYNC_MODE_BITMAP) {
        error_setg(errp, "Sync mode '%s' not supported", MirrorSyncMode_lookup.array[mode]);
        return;
    }
    // For a top copy the base is the next node in the backing chain, which stays shared with the
    // target. A null base means that there is nothing to leave out.
    BlockDriverState *base = mode == MIRROR_SYNC_MODE_TOP ? bdrv_backing_chain_next(bs) : nullptr;
    mirror_start_job(job_id, bs, creation_flags, target, replaces, speed, granularity, buf_size, mode,
                     backing_mode, target_is_zero, on_source_error, on_target_error, unmap, nullptr, nullptr,
                     &mirror_job_driver, base, false, filter_node_name, true, copy_mode, false, errp);
}

// An active commit is a mirror of the top image into its own base, always in background mode and
// with default granularity and buffer size.
BlockJob *commit_active_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                              int creation_flags, int64_t speed, BlockdevOnError on_error,
                              const char *filter_node_name, void (*cb)(void *opaque, int ret),
                              void *opaque, bool auto_complete, Error **errp)
{
    bool base_read_only = bdrv_is_read_only(base);
    // The base has to be writable for the whole job. If the job cannot be created it is set back
    // here; if the job fails later, mirror_exit_common does so by means of base_ro.
    if (base_read_only && bdrv_reopen_set_read_only(base, false, errp) < 0) {
        return nullptr;
    }
    BlockJob *job = mirror_start_job(job_id, bs, creation_flags, base, nullptr, speed, 0, 0,
                                     MIRROR_SYNC_MODE_TOP, MIRROR_LEAVE_BACKING_CHAIN, false, on_error, on_error,
                                     true, cb, opaque, &commit_active_job_driver, base, auto_complete,
                                     filter_node_name, false, MIRROR_COPY_MODE_BACKGROUND, base_read_only, errp);
    if (!job && base_read_only) {
        bdrv_reopen_set_read_only(base, true, nullptr);
    }
    return job;
}
