// The block-copy engine and the request list (see block-copy.h).
#include "block/block-copy.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include <glib.h>

#include "block/aio-task.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/progress-meter.h"
#include "util/error.h"
#include "util/memalign.h"

// Both rounding helpers expect n >= 0 and m > 0. With m = 65536, ROUND_UP turns 70000 into 131072
// (135535 / 65536 is 2), and an exact multiple stays as it is.
static inline int64_t ROUND_UP(int64_t n, int64_t m)
{
    return (n + m - 1) / m * m;
}

static inline int64_t ROUND_DOWN(int64_t n, int64_t m)
{
    return n / m * m;
}

// ---------------------------------------------------------------------------
// Request lists

void reqlist_init_req(RangeRequestList *list, RangeRequest *req, int64_t offset, int64_t bytes)
{
    req->offset = offset;
    req->bytes = bytes;
    yavo_co_queue_init(&req->waiters);
    req->next = list->first;
    if (req->next) {
        req->next->pprev = &req->next;
    }
    // pprev holds the address of whichever pointer leads to this request, so removal needs neither
    // the list head nor a walk.
    req->pprev = &list->first;
    list->first = req;
}

RangeRequest *reqlist_find_conflict(RangeRequestList *list, int64_t offset, int64_t bytes)
{
    for (RangeRequest *r = list->first; r; r = r->next) {
        // Both ends are inclusive, so ranges that merely touch do not conflict: with a request at
        // [0, 65536) and a query at offset 65536, the test 65536 <= 65535 fails.
        if (offset <= r->offset + r->bytes - 1 && r->offset <= offset + bytes - 1) {
            return r;
        }
    }
    return nullptr;
}

bool reqlist_wait_one(RangeRequestList *list, int64_t offset, int64_t bytes, CoMutex *lock)
{
    RangeRequest *r = reqlist_find_conflict(list, offset, bytes);
    if (!r) {
        return false;
    }
    // The wait releases the lock and takes it again before returning, so whatever the caller read
    // under the lock beforehand may be stale. r itself may be gone by then and is not touched
    // again.
    if (lock) {
        YavoLockable l = yavo_make_lockable(lock);
        yavo_co_queue_wait_impl(&r->waiters, &l, 0);
    } else {
        yavo_co_queue_wait_impl(&r->waiters, nullptr, 0);
    }
    return true;
}

void reqlist_wait_all(RangeRequestList *list, int64_t offset, int64_t bytes, CoMutex *lock)
{
    // The list is searched afresh after each wake-up, since the request may only have shrunk, or
    // another one may have entered the range while the lock was released.
    while (reqlist_wait_one(list, offset, bytes, lock)) {
    }
}

void reqlist_shrink_req(RangeRequest *req, int64_t new_bytes)
{
    if (new_bytes == req->bytes) {
        return;
    }
    assert(new_bytes > 0 && new_bytes < req->bytes);
    req->bytes = new_bytes;
    // Some waiters may want only the tail just given up, so all are woken and each repeats its own
    // conflict check.
    yavo_co_queue_restart_all(&req->waiters);
}

void reqlist_remove_req(RangeRequest *req)
{
    *req->pprev = req->next;
    if (req->next) {
        req->next->pprev = req->pprev;
    }
    req->next = nullptr;
    req->pprev = nullptr;
    // The request is already off the list here, so a woken coroutine that searches again cannot
    // find it.
    yavo_co_queue_restart_all(&req->waiters);
}

// ---------------------------------------------------------------------------
// Block copy

enum {
    BLOCK_COPY_MAX_BUFFER = 1 << 20,
    BLOCK_COPY_MAX_COPY_RANGE = 16 << 20,
    BLOCK_COPY_CLUSTER_SIZE_DEFAULT = 1 << 16,
    BLOCK_COPY_MAX_WORKERS = 64,
    BLOCK_COPY_SLICE_TIME = 100000000,
    BLOCK_COPY_IDLE_BUFFERS = 4,
};
// This budget is shared by all calls on one state and is charged by task size in
// block_copy_dirty_clusters, for zero writes and offloaded copies too.
static const uint64_t BLOCK_COPY_MAX_MEM = UINT64_C(128) << 20;

// The state's method acts as the current guess for new tasks: OFFLOAD_SMALL becomes OFFLOAD_FULL
// after a successful offload, and either falls back to BUFFERED after a failed one. ZERO is set on
// single tasks only and never becomes the state's method.
typedef enum BlockCopyMethod {
    BLOCK_COPY_METHOD_CLUSTER,
    BLOCK_COPY_METHOD_BUFFERED,
    BLOCK_COPY_METHOD_ZERO,
    BLOCK_COPY_METHOD_OFFLOAD_SMALL,
    BLOCK_COPY_METHOD_OFFLOAD_FULL,
} BlockCopyMethod;

// One copy request over a range. It stays linked in the state's calls list while block_copy_common
// runs, and its tasks point back to it to report errors.
struct BlockCopyCall {
    BlockCopyState *s;
    int64_t offset;
    int64_t bytes;
    int max_workers;
    // Zero means no cap beyond the state's own chunk size.
    int64_t max_chunk;
    bool ignore_ratelimit;
    BlockCopyAsyncCallbackFunc *cb;
    void *cb_opaque;
    Coroutine *co;
    bool finished;
    // The rate-limit pause sleeps on this record, which lets block_copy_kick and
    // block_copy_call_cancel cut it short.
    CoSleepRecord sleep;
    bool cancelled;
    BlockCopyCall *next;
    BlockCopyCall **pprev;
    // Meaningful only when ret is negative; both are set together by the first task that fails.
    bool error_is_read;
    int ret;
};

struct BlockCopyState {
    BdrvChild *source;
    BdrvChild *target;
    int64_t cluster_size;
    // A multiple of cluster_size, and zero when the transfer limit is smaller than one cluster.
    int64_t max_transfer;
    uint64_t len;
    BdrvRequestFlags write_flags;
    CoMutex lock;
    // Bytes whose bits are cleared but whose tasks have not ended. Together with the bitmap's
    // dirty count it gives the work remaining.
    int64_t in_flight_bytes;
    BlockCopyMethod method;
    bool discard_source;
    RangeRequestList reqs;
    BlockCopyCall *calls;
    // Read and written atomically rather than under lock, so it may change while calls are
    // running.
    bool skip_unallocated;
    BdrvDirtyBitmap *copy_bitmap;
    ProgressMeter *progress;
    SharedResource *mem;
    RateLimiter rate_limit;
    // Bounce buffers of bounce_size bytes kept for the next buffered task
    // (under lock): a buffer taken fresh from the allocator costs a page
    // fault per page on its first use, which dwarfs copying the data.
    // The memory budget bounds how many exist; when the last call ends
    // only a few are kept (block_copy_buf_trim).
    int64_t bounce_size;
    GPtrArray *free_bufs;
    GPtrArray *slabs;  // 2 MiB blocks the free buffers are cut from
};

typedef struct BlockCopyTask {
    // Must remain the first member: block_copy_task_entry casts the AsyncTask pointer straight
    // back to BlockCopyTask.
    AsyncTask task;
    BlockCopyState *s;
    BlockCopyCall *call;
    BlockCopyMethod method;
    RangeRequest req;
} BlockCopyTask;

// Upper bound for one task. With 64 KiB clusters and a 512 KiB transfer limit, the buffered size
// is MIN(MAX(64K, 1M), 512K) = 512 KiB.
static int64_t block_copy_chunk_size(BlockCopyState *s)
{
    switch (s->method) {
    case BLOCK_COPY_METHOD_CLUSTER:
        return s->cluster_size;
    case BLOCK_COPY_METHOD_BUFFERED:
    case BLOCK_COPY_METHOD_OFFLOAD_SMALL:
        return MIN(MAX(s->cluster_size, (int64_t)BLOCK_COPY_MAX_BUFFER), s->max_transfer);
    case BLOCK_COPY_METHOD_OFFLOAD_FULL:
        return MIN(MAX(s->cluster_size, (int64_t)BLOCK_COPY_MAX_COPY_RANGE), s->max_transfer);
    default:
        abort();
    }
}

// The result is never below 64 KiB or the requested minimum. A failed query is fatal only when the
// target has no backing file, and even then -ENOTSUP merely warns and uses the minimum.
static int64_t block_copy_calculate_cluster_size(BlockDriverState *target, uint64_t min_cluster_size,
                                                 Error **errp)
{
    int64_t min = MAX((int64_t)min_cluster_size, (int64_t)BLOCK_COPY_CLUSTER_SIZE_DEFAULT);
    bool target_has_backing = bdrv_backing_chain_next(target) != nullptr;
    BlockDriverInfo bdi;
    memset(&bdi, 0, sizeof(bdi));
    int ret = -ENOTSUP;
    if (target->drv && target->drv->bdrv_get_info) {
        ret = target->drv->bdrv_get_info(target, &bdi);
    } else if (bdrv_filter_child(target)) {
        // A filter without information of its own is looked through, so that the cluster size
        // comes from the image beneath it.
        BlockDriverState *below = bdrv_skip_filters(target);
        if (below->drv && below->drv->bdrv_get_info) {
            ret = below->drv->bdrv_get_info(below, &bdi);
        }
    }
    if (ret == -ENOTSUP && !target_has_backing) {
        warn_report("The target block device doesn't provide information about the block size "
                    "and it doesn't have a backing file. The (default) block size of %lli bytes "
                    "is used. If the actual block size of the target exceeds this value, the "
                    "backup may be unusable",
                    (long long)min);
        return min;
    }
    if (ret < 0 && !target_has_backing) {
        error_setg_errno(errp, -ret,
                         "Couldn't determine the cluster size of the target image, which has no "
                         "backing file");
        error_append_hint(errp, "Aborting, since this may create an unusable destination image\n");
        return ret;
    }
    if (ret < 0) {
        return min;
    }
    return MAX(min, bdi.cluster_size);
}

BlockCopyState *block_copy_state_new(BdrvChild *source, BdrvChild *target,
                                     BlockDriverState *copy_bitmap_bs,
                                     const BdrvDirtyBitmap *bitmap, bool discard_source,
                                     uint64_t min_cluster_size, Error **errp)
{
    if (min_cluster_size > (uint64_t)INT64_MAX) {
        error_setg(errp, "min-cluster-size too large: %llu > %lli",
                   (unsigned long long)min_cluster_size, (long long)INT64_MAX);
        return nullptr;
    }
    // A power of two has a single bit set, so n & (n - 1) is zero. Zero itself passes and simply
    // leaves the default minimum in force.
    if (min_cluster_size && (min_cluster_size & (min_cluster_size - 1))) {
        error_setg(errp, "min-cluster-size needs to be a power of 2");
        return nullptr;
    }
    int64_t cluster_size = block_copy_calculate_cluster_size(target->bs, min_cluster_size, errp);
    if (cluster_size < 0) {
        return nullptr;
    }
    BdrvDirtyBitmap *copy_bitmap =
        bdrv_create_dirty_bitmap(copy_bitmap_bs, (uint32_t)cluster_size, nullptr, errp);
    if (!copy_bitmap) {
        return nullptr;
    }
    // A disabled bitmap no longer records guest writes; from here on only the copy code and its
    // users change the bits.
    bdrv_disable_dirty_bitmap(copy_bitmap);
    if (bitmap) {
        if (bdrv_dirty_bitmap_size(bitmap) != bdrv_dirty_bitmap_size(copy_bitmap)) {
            error_setg(errp, "Failed to merge bitmap '%s' to internal copy-bitmap: Bitmaps are of "
                             "different sizes",
                       bdrv_dirty_bitmap_name(bitmap));
            bdrv_release_dirty_bitmap(copy_bitmap);
            return nullptr;
        }
        // With a bitmap given, only its dirty areas are copied; without one, the whole image
        // starts out dirty.
        bdrv_dirty_bitmap_merge_internal(copy_bitmap, bitmap);
    } else {
        bdrv_set_dirty_bitmap(copy_bitmap, 0, bdrv_dirty_bitmap_size(copy_bitmap));
    }

    BlockCopyState *s = g_new0(BlockCopyState, 1);
    s->source = source;
    s->target = target;
    s->copy_bitmap = copy_bitmap;
    s->cluster_size = cluster_size;
    s->len = (uint64_t)bdrv_dirty_bitmap_size(copy_bitmap);
    // When the source is in the target's own backing chain, target writes are serialised against
    // overlapping requests, so that a reader of the target does not mix old and new data.
    s->write_flags = bdrv_chain_contains(target->bs, source->bs) ? BDRV_REQ_SERIALISING : BDRV_REQ_NONE;
    s->mem = shres_create(BLOCK_COPY_MAX_MEM);
    uint64_t a = source->bs->bl.max_transfer, b = target->bs->bl.max_transfer;
    // A limit of zero means the node states none, so the other one applies; if both are zero,
    // INT32_MAX is used below.
    uint64_t mt = !a ? b : !b ? a : MIN(a, b);
    if (!mt || mt > INT32_MAX) {
        mt = INT32_MAX;
    }
    // Rounding down keeps chunks on cluster boundaries: a limit of 1000000 with 64 KiB clusters
    // gives 983040, or 15 clusters. A limit below one cluster gives 0, which makes
    // block_copy_set_copy_opts choose the CLUSTER method.
    s->max_transfer = (int64_t)(mt - mt % (uint64_t)cluster_size);
    s->discard_source = discard_source;
    // The largest buffered chunk (one cluster when the transfer limit is
    // below it).
    s->bounce_size = MAX(cluster_size, MIN(MAX(cluster_size, (int64_t)BLOCK_COPY_MAX_BUFFER), s->max_transfer));
    s->free_bufs = g_ptr_array_new();
    s->slabs = g_ptr_array_new();
    // Needs cluster_size, max_transfer and the serialising flag to be in place, as it derives the
    // method from the first two and preserves the third.
    block_copy_set_copy_opts(s, false, false);
    ratelimit_init(&s->rate_limit);
    yavo_co_mutex_init(&s->lock);
    return s;
}

void block_copy_set_copy_opts(BlockCopyState *s, bool use_copy_range, bool compress)
{
    // Only the serialising flag survives from earlier settings, so calling this again with
    // compress false turns compression off.
    s->write_flags = (BdrvRequestFlags)((s->write_flags & BDRV_REQ_SERIALISING) |
                                        (compress ? BDRV_REQ_WRITE_COMPRESSED : 0));
    // Compressed writes go one cluster at a time, and this takes precedence over use_copy_range.
    if (s->max_transfer < s->cluster_size || compress) {
        s->method = BLOCK_COPY_METHOD_CLUSTER;
    } else if (use_copy_range) {
        s->method = BLOCK_COPY_METHOD_OFFLOAD_SMALL;
    } else {
        s->method = BLOCK_COPY_METHOD_BUFFERED;
    }
}

void block_copy_set_progress_meter(BlockCopyState *s, ProgressMeter *pm)
{
    s->progress = pm;
}

void block_copy_set_speed(BlockCopyState *s, uint64_t speed)
{
    ratelimit_set_speed(&s->rate_limit, speed, BLOCK_COPY_SLICE_TIME);
}

void block_copy_set_skip_unallocated(BlockCopyState *s, bool skip)
{
    __atomic_store_n(&s->skip_unallocated, skip, __ATOMIC_SEQ_CST);
}

BdrvDirtyBitmap *block_copy_dirty_bitmap(BlockCopyState *s)
{
    return s->copy_bitmap;
}

int64_t block_copy_cluster_size(BlockCopyState *s)
{
    return s->cluster_size;
}

static bool block_copy_uses_slabs(BlockCopyState *s);

void block_copy_state_free(BlockCopyState *s)
{
    if (!s) {
        return;
    }
    ratelimit_destroy(&s->rate_limit);
    // With slabs, the entries of free_bufs point into the slabs and must not be freed one by one;
    // without slabs, each entry is its own allocation.
    if (!block_copy_uses_slabs(s)) {
        for (guint i = 0; i < s->free_bufs->len; i++) {
            yavo_vfree(g_ptr_array_index(s->free_bufs, i));
        }
    }
    for (guint i = 0; i < s->slabs->len; i++) {
        yavo_vfree(g_ptr_array_index(s->slabs, i));
    }
    g_ptr_array_free(s->free_bufs, TRUE);
    g_ptr_array_free(s->slabs, TRUE);
    bdrv_release_dirty_bitmap(s->copy_bitmap);
    shres_destroy(s->mem);
    g_free(s);
}

static void block_copy_update_remaining(BlockCopyState *s)
{
    if (s->progress) {
        progress_set_remaining(s->progress,
                               (uint64_t)(bdrv_get_dirty_count(s->copy_bitmap) + s->in_flight_bytes));
    }
}

// Under s->lock: a task over the first dirty area of [offset, offset +
// bytes), or null when there is none.
static BlockCopyTask *block_copy_task_create(BlockCopyState *s, BlockCopyCall *call, int64_t offset,
                                             int64_t bytes)
{
    // Claiming an area means clearing its bits, counting it as in flight and listing its request
    // in one locked step. The total of dirty and in-flight bytes does not change, so the progress
    // meter needs no update here.
    int64_t max_chunk = block_copy_chunk_size(s);
    if (call->max_chunk && call->max_chunk < max_chunk) {
        max_chunk = call->max_chunk;
    }
    int64_t start, count;
    if (!bdrv_dirty_bitmap_next_dirty_area(s->copy_bitmap, offset, offset + bytes, max_chunk, &start,
                                           &count)) {
        return nullptr;
    }
    assert(start % s->cluster_size == 0);
    count = ROUND_UP(count, s->cluster_size);
    // Dirty bits and in-flight requests never overlap, because bits are cleared when a request
    // starts and set again only when it shrinks or fails.
    assert(!reqlist_find_conflict(&s->reqs, start, count));
    bdrv_reset_dirty_bitmap(s->copy_bitmap, start, count);
    s->in_flight_bytes += count;
    BlockCopyTask *t = g_new0(BlockCopyTask, 1);
    t->s = s;
    t->call = call;
    t->method = s->method;
    reqlist_init_req(&s->reqs, &t->req, start, count);
    return t;
}

// Gives back the tail of a task before any I/O has started. A 1 MiB task cut to 256 KiB marks the
// last 768 KiB dirty again, for a later task to pick up. It takes s->lock itself, so the caller
// must not hold it.
static void block_copy_task_shrink(BlockCopyTask *t, int64_t new_bytes)
{
    if (new_bytes == t->req.bytes) {
        return;
    }
    assert(new_bytes > 0 && new_bytes < t->req.bytes);
    BlockCopyState *s = t->s;
    yavo_co_mutex_lock(&s->lock);
    s->in_flight_bytes -= t->req.bytes - new_bytes;
    bdrv_set_dirty_bitmap(s->copy_bitmap, t->req.offset + new_bytes, t->req.bytes - new_bytes);
    reqlist_shrink_req(&t->req, new_bytes);
    yavo_co_mutex_unlock(&s->lock);
}

// Ends the task's claim on its range but does not free the task. On success the bits stay clear
// and the remaining work drops; on failure the same bytes move from in flight back to dirty,
// leaving the total unchanged.
static void block_copy_task_end(BlockCopyTask *t, int ret)
{
    BlockCopyState *s = t->s;
    yavo_co_mutex_lock(&s->lock);
    s->in_flight_bytes -= t->req.bytes;
    if (ret < 0) {
        // Done before the request is removed and its waiters wake, so a call waiting on this range
        // finds the failed clusters dirty and can retry them.
        bdrv_set_dirty_bitmap(s->copy_bitmap, t->req.offset, t->req.bytes);
    }
    block_copy_update_remaining(s);
    reqlist_remove_req(&t->req);
    yavo_co_mutex_unlock(&s->lock);
}

// Fresh bounce memory is carved from 2 MiB slabs backed by huge pages when
// a whole number of buffers fits one: one page fault per slab instead of
// one per 4 KiB page.
static const int64_t BLOCK_COPY_SLAB = INT64_C(2) << 20;

static bool block_copy_uses_slabs(BlockCopyState *s)
{
    // A 1 MiB buffer fits twice, so slabs are used. A 384 KiB buffer leaves a remainder of 128
    // KiB, and a 4 MiB buffer does not fit at all; both are allocated singly.
    return BLOCK_COPY_SLAB % s->bounce_size == 0;
}

// Under lock: every buffer of SLAB is free.
static void block_copy_buf_free_slab(BlockCopyState *s, char *slab)
{
    for (int64_t off = 0; off < BLOCK_COPY_SLAB; off += s->bounce_size) {
        g_ptr_array_add(s->free_bufs, slab + off);
    }
}

// Under lock: makes at least one more bounce buffer free.
static void block_copy_buf_grow(BlockCopyState *s)
{
    if (!block_copy_uses_slabs(s)) {
        g_ptr_array_add(s->free_bufs, yavo_blockalign(s->source->bs, (size_t)s->bounce_size));
        return;
    }
    // Aligning the slab to its own size lets a single 2 MiB huge page cover it.
    char *slab = (char *)yavo_memalign((size_t)BLOCK_COPY_SLAB, (size_t)BLOCK_COPY_SLAB);
#ifdef MADV_HUGEPAGE
    // Only a hint: if the kernel declines, the slab works with ordinary pages, so the result is
    // ignored.
    madvise(slab, (size_t)BLOCK_COPY_SLAB, MADV_HUGEPAGE);
#endif
    g_ptr_array_add(s->slabs, slab);
    block_copy_buf_free_slab(s, slab);
}

// Under lock, with no task in flight: gives back what an idle state need
// not keep (one slab, or BLOCK_COPY_IDLE_BUFFERS buffers).
static void block_copy_buf_trim(BlockCopyState *s)
{
    if (!block_copy_uses_slabs(s)) {
        while (s->free_bufs->len > BLOCK_COPY_IDLE_BUFFERS) {
            yavo_vfree(g_ptr_array_steal_index_fast(s->free_bufs, s->free_bufs->len - 1));
        }
        return;
    }
    if (s->slabs->len <= 1) {
        return;
    }
    // The free list is emptied first because its entries point into the slabs about to be
    // released; the buffers of the one slab kept are then listed again. This requires every buffer
    // to have been returned.
    g_ptr_array_set_size(s->free_bufs, 0);
    while (s->slabs->len > 1) {
        yavo_vfree(g_ptr_array_steal_index_fast(s->slabs, s->slabs->len - 1));
    }
    block_copy_buf_free_slab(s, (char *)g_ptr_array_index(s->slabs, 0));
}

// A bounce buffer of at least BYTES: a kept one when it fits, else a new one.
static void *block_copy_buf_get(BlockCopyState *s, int64_t bytes)
{
    // Happens when a large offloaded chunk, up to 16 MiB, falls back to a buffered copy. Such a
    // buffer is private to the task and never joins the free list.
    if (bytes > s->bounce_size) {
        return yavo_blockalign(s->source->bs, (size_t)bytes);
    }
    yavo_co_mutex_lock(&s->lock);
    if (!s->free_bufs->len) {
        block_copy_buf_grow(s);
    }
    // Takes the most recently returned buffer, whose pages have most likely been touched already.
    void *buf = g_ptr_array_steal_index_fast(s->free_bufs, s->free_bufs->len - 1);
    yavo_co_mutex_unlock(&s->lock);
    return buf;
}

static void block_copy_buf_put(BlockCopyState *s, void *buf, int64_t bytes)
{
    // bytes must be the value given to block_copy_buf_get, since it alone decides whether the
    // buffer is freed or kept.
    if (bytes > s->bounce_size) {
        yavo_vfree(buf);
        return;
    }
    yavo_co_mutex_lock(&s->lock);
    g_ptr_array_add(s->free_bufs, buf);
    yavo_co_mutex_unlock(&s->lock);
}

static int block_copy_do_copy(BlockCopyState *s, int64_t offset, int64_t bytes,
                              BlockCopyMethod *method, bool *error_is_read)
{
    assert(offset >= 0 && bytes > 0 && INT64_MAX - offset >= bytes);
    assert(offset % s->cluster_size == 0 && bytes % s->cluster_size == 0);
    assert(offset < (int64_t)s->len);
    // The last cluster may reach past the end of the image. With a length of 100 KiB and a task at
    // 64 KiB for 64 KiB, only 36 KiB are transferred.
    int64_t nbytes = MIN(offset + bytes, (int64_t)s->len) - offset;
    assert(nbytes < INT32_MAX);
    int ret;
    switch (*method) {
    case BLOCK_COPY_METHOD_ZERO:
        // The compression flag is dropped because a zero write carries no data to compress.
        ret = bdrv_co_pwrite_zeroes(
            s->target, offset, nbytes,
            (BdrvRequestFlags)(s->write_flags & ~BDRV_REQ_WRITE_COMPRESSED));
        if (ret < 0) {
            *error_is_read = false;
        }
        return ret;
    case BLOCK_COPY_METHOD_OFFLOAD_SMALL:
    case BLOCK_COPY_METHOD_OFFLOAD_FULL:
        // A failed offload is not reported as an error: the same range goes through the bounce
        // buffer at once, and the changed method tells the caller to stop offloading.
        ret = bdrv_co_copy_range(s->source, offset, s->target, offset, nbytes, BDRV_REQ_NONE,
                                 s->write_flags);
        if (ret >= 0) {
            *method = BLOCK_COPY_METHOD_OFFLOAD_FULL;
            return 0;
        }
        *method = BLOCK_COPY_METHOD_BUFFERED;
        break;
    default:
        break;
    }
    void *buf = block_copy_buf_get(s, nbytes);
    ret = bdrv_co_pread(s->source, offset, nbytes, buf, BDRV_REQ_NONE);
    if (ret < 0) {
        *error_is_read = true;
    } else {
        ret = bdrv_co_pwrite(s->target, offset, nbytes, buf, s->write_flags);
        if (ret < 0) {
            *error_is_read = false;
        }
    }
    block_copy_buf_put(s, buf, nbytes);
    return ret;
}

// Runs one claimed task, either in a pool coroutine or directly in the call's own. It releases the
// memory budget and the range, but leaves freeing the task to whoever started it.
static int block_copy_task_entry(AsyncTask *task)
{
    BlockCopyTask *t = (BlockCopyTask *)task;
    BlockCopyState *s = t->s;
    BlockCopyCall *call = t->call;
    bool error_is_read = false;
    BlockCopyMethod method = t->method;
    bdrv_graph_co_rdlock();
    int ret = block_copy_do_copy(s, t->req.offset, t->req.bytes, &method, &error_is_read);
    bdrv_graph_co_rdunlock();

    yavo_co_mutex_lock(&s->lock);
    // The outcome is stored only if the state's method is still the one this task began with. A
    // late OFFLOAD_SMALL failure therefore cannot undo a switch to OFFLOAD_FULL made by another
    // task, and a ZERO task changes nothing.
    if (s->method == t->method) {
        s->method = method;
    }
    if (ret < 0) {
        // The first error wins; later failures of the same call do not overwrite it.
        if (!call->ret) {
            call->ret = ret;
            call->error_is_read = error_is_read;
        }
    } else if (s->progress) {
        progress_work_done(s->progress, (uint64_t)t->req.bytes);
    }
    yavo_co_mutex_unlock(&s->lock);
    co_put_to_shres(s->mem, (uint64_t)t->req.bytes);
    block_copy_task_end(t, ret);

    if (s->discard_source && ret == 0) {
        int64_t nbytes = MIN(t->req.offset + t->req.bytes, (int64_t)s->len) - t->req.offset;
        bdrv_graph_co_rdlock();
        // The result is ignored: the data is already on the target, so a failed discard does not
        // fail the copy.
        bdrv_co_pdiscard(s->source, t->req.offset, nbytes);
        bdrv_graph_co_rdunlock();
    }
    return ret;
}

// Reports the status at offset and how far it extends, in whole clusters, so that the caller can
// shrink its task to a uniform run.
static int block_copy_block_status(BlockCopyState *s, int64_t offset, int64_t bytes, int64_t *pnum)
{
    BlockDriverState *base = nullptr;
    if (__atomic_load_n(&s->skip_unallocated, __ATOMIC_SEQ_CST)) {
        // Limits the query to the source's top image, so data found only in its backing chain
        // counts as unallocated. With a null base the whole chain is examined.
        base = bdrv_backing_chain_next(s->source->bs);
    }
    int64_t num = 0;
    int ret = bdrv_co_block_status_above(s->source->bs, base, offset, bytes, &num, nullptr, nullptr);
    // If the query fails or the run is shorter than a cluster, the cluster is treated as plain
    // data: copying it is correct whatever it holds.
    if (ret < 0 || num < s->cluster_size) {
        *pnum = s->cluster_size;
        return BDRV_BLOCK_ALLOCATED | BDRV_BLOCK_DATA;
    }
    // A run reaching the end of the image may cover the partial last cluster, so it rounds up.
    // Elsewhere a 200 KiB run with 64 KiB clusters rounds down to 192 KiB, leaving the mixed
    // cluster for the next task.
    if (offset + num == (int64_t)s->len) {
        num = ROUND_UP(num, s->cluster_size);
    } else {
        num = ROUND_DOWN(num, s->cluster_size);
    }
    *pnum = num;
    return ret;
}

// Copies the dirty clusters of the call's range: 1 when there were some
// (copied), 0 when none, or a negative error.
static int block_copy_dirty_clusters(BlockCopyCall *call)
{
    BlockCopyState *s = call->s;
    int64_t offset = call->offset, bytes = call->bytes;
    assert(offset % s->cluster_size == 0 && bytes % s->cluster_size == 0);
    bool found_dirty = false;
    AsyncTaskPool *pool = nullptr;
    int ret = 0;

    while (bytes && aio_task_pool_status(pool) == 0 &&
           !__atomic_load_n(&call->cancelled, __ATOMIC_SEQ_CST)) {
        yavo_co_mutex_lock(&s->lock);
        BlockCopyTask *task = block_copy_task_create(s, call, offset, bytes);
        yavo_co_mutex_unlock(&s->lock);
        if (!task) {
            break;
        }
        found_dirty = true;
        int64_t status_bytes;
        int st = block_copy_block_status(s, task->req.offset, task->req.bytes, &status_bytes);
        if (status_bytes < task->req.bytes) {
            block_copy_task_shrink(task, status_bytes);
        }
        if (__atomic_load_n(&s->skip_unallocated, __ATOMIC_SEQ_CST) && !(st & BDRV_BLOCK_ALLOCATED)) {
            // Ending with success and no copy leaves the bits clear, so the skipped area is not
            // found again and drops out of the remaining work without being counted as done.
            block_copy_task_end(task, 0);
            int64_t end = task->req.offset + task->req.bytes;
            g_free(task);
            // Advances past the task and any clean gap before it. For offset 0, bytes 4M and a
            // task at [1M, 2M), 2M bytes are left, starting at 2M.
            bytes = offset + bytes - end;
            offset = end;
            continue;
        }
        if (st & BDRV_BLOCK_ZERO) {
            task->method = BLOCK_COPY_METHOD_ZERO;
        }
        if (!call->ignore_ratelimit) {
            int64_t ns = ratelimit_calculate_delay(&s->rate_limit, 0);
            if (ns > 0) {
                // The range is handed back as dirty before sleeping, so other calls need not wait
                // for a paused one. offset and bytes have not moved, so the next pass looks for
                // the same area again.
                block_copy_task_end(task, -EAGAIN);
                g_free(task);
                yavo_co_sleep_ns_wakeable(&call->sleep, YAVO_CLOCK_REALTIME, ns);
                continue;
            }
        }
        // Calls that ignore the limit are charged as well, so their traffic slows down those that
        // obey it.
        ratelimit_calculate_delay(&s->rate_limit, (uint64_t)task->req.bytes);
        // May wait until other tasks return memory. The amount is taken after shrinking, so it
        // equals what is put back later.
        co_get_from_shres(s->mem, (uint64_t)task->req.bytes);
        int64_t end = task->req.offset + task->req.bytes;
        bytes = offset + bytes - end;
        offset = end;
        // A pool is created only if part of the range is left after this task; a range finished by
        // one task runs in the current coroutine.
        if (!pool && bytes) {
            pool = aio_task_pool_new(call->max_workers);
        }
        if (!pool) {
            ret = block_copy_task_entry(&task->task);
            g_free(task);
            if (ret < 0) {
                break;
            }
            continue;
        }
        aio_task_pool_wait_slot(pool);
        // Another task may have failed while this one waited for a slot. The unstarted task then
        // returns its memory and its range, so nothing stays claimed.
        if (aio_task_pool_status(pool) < 0) {
            co_put_to_shres(s->mem, (uint64_t)task->req.bytes);
            block_copy_task_end(task, -ECANCELED);
            g_free(task);
            break;
        }
        // From here the task belongs to the pool; this function frees only tasks it did not start
        // there.
        task->task.run = block_copy_task_entry;
        aio_task_pool_start_task(pool, &task->task);
    }
    if (pool) {
        aio_task_pool_wait_all(pool);
        if (ret == 0) {
            ret = aio_task_pool_status(pool);
        }
        aio_task_pool_free(pool);
    }
    return ret < 0 ? ret : found_dirty ? 1 : 0;
}

// Drives a call until its range has neither dirty bits nor requests in flight, or until it fails
// or is cancelled. The value returned is the loop's state; callers read the outcome from
// call->ret.
static int block_copy_common(BlockCopyCall *call)
{
    BlockCopyState *s = call->s;
    int ret;
    yavo_co_mutex_lock(&s->lock);
    call->next = s->calls;
    if (call->next) {
        call->next->pprev = &call->next;
    }
    call->pprev = &s->calls;
    s->calls = call;
    yavo_co_mutex_unlock(&s->lock);

    bdrv_graph_co_rdlock();
    do {
        ret = block_copy_dirty_clusters(call);
        if (ret == 0 && !__atomic_load_n(&call->cancelled, __ATOMIC_SEQ_CST)) {
            yavo_co_mutex_lock(&s->lock);
            // Nothing is dirty, but another call may still be copying part of the range, and its
            // failure would set bits again. After a wait the result is 1, so the range is scanned
            // once more.
            ret = reqlist_wait_one(&s->reqs, call->offset, call->bytes, &s->lock) ? 1 : 0;
            if (ret == 0) {
                // Bits may have been set since the last scan. Checking requests and bitmap under
                // one hold of the lock leaves no gap between them.
                ret = bdrv_dirty_bitmap_next_dirty(s->copy_bitmap, call->offset, call->bytes) >= 0;
            }
            yavo_co_mutex_unlock(&s->lock);
        }
    } while (ret > 0 && !__atomic_load_n(&call->cancelled, __ATOMIC_SEQ_CST));
    bdrv_graph_co_rdunlock();

    // Pairs with the acquire load in block_copy_call_finished: a thread that sees finished set
    // also sees the final ret and error_is_read.
    __atomic_store_n(&call->finished, true, __ATOMIC_RELEASE);
    if (call->cb) {
        call->cb(call->cb_opaque);
    }
    yavo_co_mutex_lock(&s->lock);
    *call->pprev = call->next;
    if (call->next) {
        call->next->pprev = call->pprev;
    }
    // Each call waits for all its tasks before it gets here, so with no calls left every bounce
    // buffer is back on the free list, as trimming requires.
    if (!s->calls) {
        block_copy_buf_trim(s);
    }
    yavo_co_mutex_unlock(&s->lock);
    return ret;
}

static void block_copy_common_entry(void *opaque)
{
    block_copy_common((BlockCopyCall *)opaque);
}

static void block_copy_call_free_cb(void *opaque)
{
    g_free(opaque);
}

int block_copy(BlockCopyState *s, int64_t offset, int64_t bytes, bool ignore_ratelimit,
               uint64_t timeout_ns, BlockCopyAsyncCallbackFunc *cb, void *cb_opaque)
{
    BlockCopyCall *call = g_new0(BlockCopyCall, 1);
    call->s = s;
    call->offset = offset;
    call->bytes = bytes;
    call->ignore_ratelimit = ignore_ratelimit;
    call->max_workers = BLOCK_COPY_MAX_WORKERS;
    call->cb = cb;
    call->cb_opaque = cb_opaque;
    // Without a timeout the copy runs in the caller's coroutine, and the call is freed below once
    // its result has been read.
    if (!timeout_ns) {
        block_copy_common(call);
    } else if (yavo_co_timeout(block_copy_common_entry, call, timeout_ns, block_copy_call_free_cb) ==
               -ETIMEDOUT) {
        // The copy goes on and frees the call when it ends.
        block_copy_call_cancel(call);
        return -ETIMEDOUT;
    }
    int ret = call->ret;
    g_free(call);
    return ret;
}

static void block_copy_async_co_entry(void *opaque)
{
    block_copy_common((BlockCopyCall *)opaque);
}

BlockCopyCall *block_copy_async(BlockCopyState *s, int64_t offset, int64_t bytes, int max_workers,
                                int64_t max_chunk, BlockCopyAsyncCallbackFunc *cb, void *cb_opaque)
{
    BlockCopyCall *call = g_new0(BlockCopyCall, 1);
    call->s = s;
    call->offset = offset;
    call->bytes = bytes;
    call->max_workers = max_workers;
    call->max_chunk = max_chunk;
    call->cb = cb;
    call->cb_opaque = cb_opaque;
    call->co = yavo_coroutine_create(block_copy_async_co_entry, call);
    // The coroutine runs at once until it first yields, so a short copy may have finished, and cb
    // may have run, before the caller receives the pointer.
    yavo_coroutine_enter(call->co);
    return call;
}

void block_copy_call_free(BlockCopyCall *call)
{
    if (!call) {
        return;
    }
    // A running call is still linked in its state and used by its tasks, so only a finished one
    // may be freed.
    assert(__atomic_load_n(&call->finished, __ATOMIC_ACQUIRE));
    g_free(call);
}

bool block_copy_call_finished(BlockCopyCall *call)
{
    return __atomic_load_n(&call->finished, __ATOMIC_ACQUIRE);
}

bool block_copy_call_succeeded(BlockCopyCall *call)
{
    // A cancelled call counts as neither succeeded nor failed, even if all its data was copied or
    // a task reported an error.
    return block_copy_call_finished(call) && !block_copy_call_cancelled(call) && call->ret == 0;
}

bool block_copy_call_failed(BlockCopyCall *call)
{
    return block_copy_call_finished(call) && !block_copy_call_cancelled(call) && call->ret < 0;
}

bool block_copy_call_cancelled(BlockCopyCall *call)
{
    return __atomic_load_n(&call->cancelled, __ATOMIC_SEQ_CST);
}

int block_copy_call_status(BlockCopyCall *call, bool *error_is_read)
{
    assert(block_copy_call_finished(call));
    if (error_is_read) {
        *error_is_read = call->error_is_read;
    }
    return call->ret;
}

void block_copy_call_cancel(BlockCopyCall *call)
{
    // The flag is set before the wake-up, so a coroutine roused from its rate-limit sleep sees it
    // when the loop condition is checked again.
    __atomic_store_n(&call->cancelled, true, __ATOMIC_SEQ_CST);
    block_copy_kick(call);
}

void block_copy_kick(BlockCopyCall *call)
{
    // Ends a rate-limit pause early, for example after the speed was raised. The delay is then
    // computed afresh, so the call may go back to sleep.
    yavo_co_sleep_wake(&call->sleep);
}

void block_copy_reset(BlockCopyState *s, int64_t offset, int64_t bytes)
{
    yavo_co_mutex_lock(&s->lock);
    // Only dirty bits are dropped. A task already in flight over the range carries on, and sets
    // its bits again if it fails.
    bdrv_reset_dirty_bitmap(s->copy_bitmap, offset, bytes);
    block_copy_update_remaining(s);
    yavo_co_mutex_unlock(&s->lock);
}

int block_copy_reset_unallocated(BlockCopyState *s, int64_t offset, int64_t *count)
{
    assert(offset % s->cluster_size == 0);
    int64_t bytes = (int64_t)s->len - offset, total = 0;
    int ret;
    for (;;) {
        int64_t n = 0;
        // Passing the same node as top and base, with the base included, restricts the query to
        // the source's top image.
        ret = bdrv_co_is_allocated_above(s->source->bs, s->source->bs, true, offset + total,
                                         bytes - total, &n);
        if (ret < 0) {
            return ret;
        }
        ret = ret > 0;
        total += n;
        // A cluster with any allocated part counts as allocated: 48 KiB free followed by 8 KiB
        // allocated gives 64 KiB and a result of 1. When n is 0 the image has ended, and rounding
        // up includes the partial last cluster.
        if (ret || n == 0) {
            *count = ROUND_UP(total, s->cluster_size);
            break;
        }
        // At least one full cluster is unallocated. Rounding down leaves out a trailing partial
        // cluster that has not been fully examined.
        if (total >= s->cluster_size) {
            *count = ROUND_DOWN(total, s->cluster_size);
            break;
        }
    }
    if (*count == 0) {
        // The end of the image: nothing more to look at.
        *count = s->cluster_size;
        ret = 1;
    }
    if (ret == 0) {
        block_copy_reset(s, offset, *count);
    }
    return ret;
}
