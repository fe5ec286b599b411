// The request path: checks, alignment, in-flight accounting, the fallbacks
// of optional driver operations, drain and the synchronous wrappers.
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/node-context.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "util/aio-wait.h"
#include "util/bufferiszero.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/memalign.h"
#include "util/transactions.h"

#define BDRV_MAX_LENGTH (INT64_MAX & ~INT64_C(511))
// The largest read or data write: its length fits a signed 32-bit count.
#define BDRV_REQUEST_MAX_BYTES ((int64_t)0x7ffffe00)
#define ZERO_CHUNK (1024 * 1024)

void bdrv_inc_in_flight(BlockDriverState *bs)
{
    __atomic_fetch_add(&bs->in_flight, 1, __ATOMIC_SEQ_CST);
}

void bdrv_dec_in_flight(BlockDriverState *bs)
{
    __atomic_fetch_sub(&bs->in_flight, 1, __ATOMIC_SEQ_CST);
    aio_wait_kick();
}

// ---------------------------------------------------------------------------
// Tracked requests

void bdrv_init_request_tracking(BlockDriverState *bs)
{
    bs->tracked_requests = nullptr;
    bs->serialising_count = 0;
    yavo_mutex_init(&bs->request_lock);
    yavo_co_queue_init(&bs->flush_waiters);
}

// A change of the node's data completed (successfully or not): the next
// flush has something to write.
static void bdrv_note_write(BlockDriverState *bs)
{
    __atomic_fetch_add(&bs->write_generation, 1, __ATOMIC_SEQ_CST);
}

void tracked_request_begin(BdrvTrackedRequest *req, BlockDriverState *bs, int64_t offset,
                           int64_t bytes, BdrvTrackedRequestType type)
{
    assert(offset >= 0 && bytes >= 0 && bytes <= INT64_MAX - offset);
    *req = BdrvTrackedRequest{};
    req->bs = bs;
    req->offset = offset;
    req->bytes = bytes;
    req->type = type;
    req->overlap_offset = offset;
    req->overlap_bytes = bytes;
    req->co = yavo_coroutine_self();
    yavo_co_queue_init(&req->waiters);

    YavoMutexGuard g(&bs->request_lock);
    req->next = bs->tracked_requests;
    if (req->next) {
        req->next->pprev = &req->next;
    }
    req->pprev = &bs->tracked_requests;
    bs->tracked_requests = req;
}

void tracked_request_end(BdrvTrackedRequest *req)
{
    BlockDriverState *bs = req->bs;
    if (req->serialising) {
        __atomic_fetch_sub(&bs->serialising_count, 1, __ATOMIC_SEQ_CST);
    }
    {
        YavoMutexGuard g(&bs->request_lock);
        *req->pprev = req->next;
        if (req->next) {
            req->next->pprev = req->pprev;
        }
        req->next = nullptr;
        req->pprev = nullptr;
    }
    // Out of the list, so nobody can queue on it any more.
    yavo_co_queue_restart_all(&req->waiters);
}

// request_lock held.
static void tracked_request_set_serialising(BdrvTrackedRequest *req, uint64_t align)
{
    assert(align > 0);
    int64_t start = req->offset / (int64_t)align * (int64_t)align;
    int64_t end = req->offset + req->bytes;
    uint64_t rem = (uint64_t)end % align;
    if (rem) {
        end += (int64_t)(align - rem);
    }
    if (!req->serialising) {
        __atomic_fetch_add(&req->bs->serialising_count, 1, __ATOMIC_SEQ_CST);
        req->serialising = true;
    }
    int64_t old_end = req->overlap_offset + req->overlap_bytes;
    req->overlap_offset = MIN(req->overlap_offset, start);
    req->overlap_bytes = MAX(old_end, end) - req->overlap_offset;
}

static bool tracked_request_overlaps(const BdrvTrackedRequest *req, int64_t offset, int64_t bytes)
{
    if (offset >= req->overlap_offset + req->overlap_bytes) {
        return false;
    }
    if (req->overlap_offset >= offset + bytes) {
        return false;
    }
    return true;
}

BdrvTrackedRequest *bdrv_find_conflicting_request(BdrvTrackedRequest *self)
{
    for (BdrvTrackedRequest *req = self->bs->tracked_requests; req; req = req->next) {
        if (req == self || (!req->serialising && !self->serialising)) {
            continue;
        }
        if (!tracked_request_overlaps(req, self->overlap_offset, self->overlap_bytes)) {
            continue;
        }
        // A coroutine never waits for a request of its own.
        assert(yavo_coroutine_self() != req->co);
        // A request that waits itself is passed over: waiting for it could
        // close a cycle. It looks again when it wakes.
        if (!req->blocked_by) {
            return req;
        }
    }
    return nullptr;
}

// request_lock held; released while asleep.
static void bdrv_wait_serialising_requests_locked(BdrvTrackedRequest *self)
{
    BdrvTrackedRequest *req;
    YavoLockable lock = yavo_make_lockable(&self->bs->request_lock);
    while ((req = bdrv_find_conflicting_request(self))) {
        self->blocked_by = req;
        yavo_co_queue_wait_impl(&req->waiters, &lock, 0);
        self->blocked_by = nullptr;
    }
}

void bdrv_wait_serialising_requests(BdrvTrackedRequest *self)
{
    BlockDriverState *bs = self->bs;
    if (!__atomic_load_n(&bs->serialising_count, __ATOMIC_SEQ_CST)) {
        return;
    }
    YavoMutexGuard g(&bs->request_lock);
    bdrv_wait_serialising_requests_locked(self);
}

void bdrv_make_request_serialising(BdrvTrackedRequest *req, uint64_t align)
{
    YavoMutexGuard g(&req->bs->request_lock);
    tracked_request_set_serialising(req, align);
    bdrv_wait_serialising_requests_locked(req);
}

BdrvTrackedRequest *bdrv_co_get_self_request(BlockDriverState *bs)
{
    Coroutine *self = yavo_coroutine_self();
    YavoMutexGuard g(&bs->request_lock);
    for (BdrvTrackedRequest *req = bs->tracked_requests; req; req = req->next) {
        if (req->co == self) {
            return req;
        }
    }
    return nullptr;
}

void bdrv_enable_copy_on_read(BlockDriverState *bs)
{
    __atomic_fetch_add(&bs->copy_on_read, 1, __ATOMIC_SEQ_CST);
}

void bdrv_disable_copy_on_read(BlockDriverState *bs)
{
    int old = __atomic_fetch_sub(&bs->copy_on_read, 1, __ATOMIC_SEQ_CST);
    assert(old >= 1);
}

int bdrv_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    *bdi = BlockDriverInfo{};
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_get_info) {
        BdrvChild *f = bs->drv->is_filter ? bdrv_filter_child(bs) : nullptr;
        return f ? bdrv_co_get_info(f->bs, bdi) : -ENOTSUP;
    }
    int ret = bs->drv->bdrv_get_info(bs, bdi);
    if (ret < 0) {
        return ret;
    }
    if (bdi->cluster_size > 0x40000000) {
        return -EINVAL;
    }
    if (!bdi->subcluster_size) {
        bdi->subcluster_size = bdi->cluster_size;
    }
    return 0;
}

void bdrv_round_to_subclusters(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               int64_t *align_offset, int64_t *align_bytes)
{
    BlockDriverInfo bdi;
    if (bdrv_co_get_info(bs, &bdi) < 0 || bdi.subcluster_size <= 0) {
        *align_offset = offset;
        *align_bytes = bytes;
        return;
    }
    int64_t c = bdi.subcluster_size;
    *align_offset = offset / c * c;
    *align_bytes = (offset + bytes + c - 1) / c * c - *align_offset;
}

// The alignment a serialising request of bs covers: a cluster, else the
// request alignment.
static uint64_t bdrv_serialising_align(BlockDriverState *bs)
{
    BlockDriverInfo bdi;
    if (bdrv_co_get_info(bs, &bdi) == 0 && bdi.cluster_size > 0) {
        return (uint64_t)bdi.cluster_size;
    }
    return MAX(bs->bl.request_alignment, 1u);
}

static bool bdrv_requests_pending(BlockDriverState *bs)
{
    if (__atomic_load_n(&bs->in_flight, __ATOMIC_SEQ_CST)) {
        return true;
    }
    for (BdrvChild *c = bs->children; c; c = c->next) {
        if (bdrv_requests_pending(c->bs)) {
            return true;
        }
    }
    return false;
}

// Whether a parent that a drain of bs quiesced still has requests on their
// way: a backend's own count (requests not yet at the node, completions
// not yet delivered), or a node parent's parents in turn.
// A root link: a backend, or another owner with its own drain hooks.
static bool bdrv_root_parent_busy(BdrvChild *c)
{
    if (c->root_ops) {
        return c->root_ops->drained_poll && c->root_ops->drained_poll(c);
    }
    return blk_root_drained_poll(c);
}

static bool bdrv_parents_busy(BlockDriverState *bs)
{
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (!c->quiesced_parent) {
            continue;
        }
        if (c->parent ? bdrv_parents_busy(c->parent) : bdrv_root_parent_busy(c)) {
            return true;
        }
    }
    return false;
}

// Parents of a node stop issuing requests while it is drained: node
// parents are quiesced in turn, backends lift their I/O limits so that
// held requests run at once instead of waiting for their timers.
void bdrv_parent_drained_begin_single(BdrvChild *c)
{
    assert(!c->quiesced_parent);
    c->quiesced_parent = true;
    if (c->parent) {
        bdrv_do_drained_begin_quiesce(c->parent);
    } else if (c->root_ops) {
        if (c->root_ops->drained_begin) {
            c->root_ops->drained_begin(c);
        }
    } else {
        blk_root_drained_begin(c);
    }
}

void bdrv_parent_drained_end_single(BdrvChild *c)
{
    assert(c->quiesced_parent);
    c->quiesced_parent = false;
    if (c->parent) {
        bdrv_do_drained_end(c->parent);
    } else if (c->root_ops) {
        if (c->root_ops->drained_end) {
            c->root_ops->drained_end(c);
        }
    } else {
        blk_root_drained_end(c);
    }
}

static void bdrv_parents_drained_begin(BlockDriverState *bs)
{
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (!c->quiesced_parent) {
            bdrv_parent_drained_begin_single(c);
        }
    }
}

// Only the links quiesced by the begin are released: a parent attached
// during the section was never told.
static void bdrv_parents_drained_end(BlockDriverState *bs)
{
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (c->quiesced_parent) {
            bdrv_parent_drained_end_single(c);
        }
    }
}

void bdrv_do_drained_begin_quiesce(BlockDriverState *bs)
{
    if (bs->quiesce_counter++ == 0) {
        bdrv_parents_drained_begin(bs);
        if (bs->drv && bs->drv->bdrv_drain_begin) {
            bs->drv->bdrv_drain_begin(bs);
        }
    }
}

void bdrv_do_drained_end(BlockDriverState *bs)
{
    assert(bs->quiesce_counter > 0);
    if (--bs->quiesce_counter == 0) {
        if (bs->drv && bs->drv->bdrv_drain_end) {
            bs->drv->bdrv_drain_end(bs);
        }
        bdrv_parents_drained_end(bs);
    }
}

// A coroutine hands its drain to the main loop, which may poll.
typedef struct DrainCo {
    Coroutine *co;
    BlockDriverState *bs;  // null: every node
    bool begin;
    bool done;
} DrainCo;

static void bdrv_co_drain_bh_cb(void *opaque)
{
    DrainCo *d = (DrainCo *)opaque;
    if (!d->bs) {
        assert(d->begin);
        bdrv_drain_all_begin();
        Coroutine *co = d->co;
        __atomic_store_n(&d->done, true, __ATOMIC_RELEASE);
        aio_co_wake(co);
        return;
    }
    // The hand-over itself kept the node in place; it is no request.
    bdrv_dec_in_flight(d->bs);
    if (d->begin) {
        bdrv_drained_begin(d->bs);
    } else {
        bdrv_drained_end(d->bs);
    }
    Coroutine *co = d->co;
    __atomic_store_n(&d->done, true, __ATOMIC_RELEASE);
    aio_co_wake(co);
}

static void bdrv_co_yield_to_drain(BlockDriverState *bs, bool begin)
{
    DrainCo d = {yavo_coroutine_self(), bs, begin, false};
    if (bs) {
        bdrv_inc_in_flight(bs);
    }
    aio_bh_schedule_oneshot_full(yavo_get_aio_context(), bdrv_co_drain_bh_cb, &d,
                                 "bdrv_co_drain_bh_cb");
    // Yield even when the main loop was done first (the coroutine may run
    // in an I/O thread): its wake-up is on its way and must find the
    // coroutine asleep.
    do {
        yavo_coroutine_yield();
    } while (!__atomic_load_n(&d.done, __ATOMIC_ACQUIRE));
}

void bdrv_drained_begin(BlockDriverState *bs)
{
    if (yavo_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, true);
        return;
    }
    bdrv_do_drained_begin_quiesce(bs);
    AIO_WAIT_WHILE_POLL(yavo_get_aio_context(),
                        bdrv_requests_pending(bs) || bdrv_parents_busy(bs));
}

void bdrv_drained_end(BlockDriverState *bs)
{
    if (yavo_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, false);
        return;
    }
    bdrv_do_drained_end(bs);
}

void bdrv_drain(BlockDriverState *bs)
{
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

// Open global sections; nodes opened meanwhile begin as many of their own.
static int bdrv_drain_all_count;

int bdrv_drain_all_sections(void)
{
    return bdrv_drain_all_count;
}

void bdrv_drain_all_begin_nopoll(void)
{
    assert(bdrv_drain_all_count < INT_MAX);
    bdrv_drain_all_count++;
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        bdrv_do_drained_begin_quiesce(bs);
    }
}

static bool bdrv_any_requests_pending(void)
{
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        if (__atomic_load_n(&bs->in_flight, __ATOMIC_SEQ_CST)) {
            return true;
        }
        for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
            if (!c->parent && c->quiesced_parent && bdrv_root_parent_busy(c)) {
                return true;
            }
        }
    }
    return false;
}

void bdrv_drain_all_begin(void)
{
    if (yavo_in_coroutine()) {
        bdrv_co_yield_to_drain(nullptr, true);
        return;
    }
    bdrv_drain_all_begin_nopoll();
    AIO_WAIT_WHILE_POLL(yavo_get_aio_context(), bdrv_any_requests_pending());
}

void bdrv_drain_all_end(void)
{
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        bdrv_do_drained_end(bs);
    }
    assert(bdrv_drain_all_count > 0);
    bdrv_drain_all_count--;
}

typedef struct RunCo {
    void (*fn)(void *);
    void *opaque;
    bool *done;
} RunCo;

static void run_co_entry(void *opaque)
{
    RunCo *r = (RunCo *)opaque;
    r->fn(r->opaque);
    // The caller may be another thread: everything fn stored is published
    // with the flag, and the caller's frame may be gone right after it.
    __atomic_store_n(r->done, true, __ATOMIC_RELEASE);
    aio_wait_kick();
}

void bdrv_run_co(void (*fn)(void *opaque), void *opaque, bool *done)
{
    *done = false;
    if (yavo_in_coroutine()) {
        fn(opaque);
        *done = true;
        return;
    }
    RunCo r = {fn, opaque, done};
    Coroutine *co = yavo_coroutine_create(run_co_entry, &r);
    yavo_coroutine_enter(co);
    AIO_WAIT_WHILE_POLL(yavo_get_aio_context(), !__atomic_load_n(done, __ATOMIC_ACQUIRE));
}

void bdrv_run_co_in(BlockDriverState *bs, void (*fn)(void *opaque), void *opaque, bool *done)
{
    AioContext *ctx = bdrv_get_aio_context(bs);
    AioContext *current = yavo_get_current_aio_context();
    if (yavo_in_coroutine() || !current || ctx == current) {
        bdrv_run_co(fn, opaque, done);
        return;
    }
    // The node runs in an I/O thread: its coroutine starts there and the
    // caller's loop waits for the flag (the completion kicks it).
    *done = false;
    RunCo r = {fn, opaque, done};
    Coroutine *co = yavo_coroutine_create(run_co_entry, &r);
    aio_co_enter(ctx, co);
    AIO_WAIT_WHILE_POLL(ctx, !__atomic_load_n(done, __ATOMIC_ACQUIRE));
}

static int bdrv_check_request(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (offset < 0 || bytes < 0 || offset > BDRV_MAX_LENGTH || bytes > BDRV_MAX_LENGTH - offset) {
        return -EIO;
    }
    return 0;
}

// Format and filter nodes refuse requests past their size; protocol nodes
// grow on writes and read zeros past their end.
static int bdrv_check_bounds(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    if (bs->drv->protocol) {
        return 0;
    }
    int64_t len = bs->total_sectors * 512;
    if (offset > len || bytes > len - offset) {
        return -EIO;
    }
    return 0;
}

static int64_t align_up(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

// A write that went past the node's end made it longer.
static void bdrv_note_growth(BlockDriverState *bs, int64_t end)
{
    if (bs->drv && end > bs->total_sectors * 512) {
        bs->total_sectors = align_up(end, 512) / 512;
    }
}

static void *bounce_alloc(BlockDriverState *bs, size_t size)
{
    size_t align = MAX(MAX(bs->bl.min_mem_alignment, bs->bl.request_alignment), 512u);
    void *p = yavo_try_memalign(align, size);
    return p;
}

// Flags that only the request path understands; drivers never see them.
#define BDRV_REQ_PATH_ONLY                                                                  \
    (BDRV_REQ_COPY_ON_READ | BDRV_REQ_ZERO_WRITE | BDRV_REQ_WRITE_UNCHANGED |               \
     BDRV_REQ_SERIALISING | BDRV_REQ_PREFETCH | BDRV_REQ_NO_WAIT)

// Hands a request to the driver in pieces of at most the node's maximum
// transfer (rounded down to its alignment): a driver that states a limit
// never sees a larger request.
static int drv_split(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                     BdrvRequestFlags flags,
                     int (*rw)(BlockDriverState *, int64_t, int64_t, YAVOIOVector *, BdrvRequestFlags))
{
    int64_t align = MAX(bs->bl.request_alignment, 1u);
    int64_t max = bs->bl.max_transfer / align * align;
    if (!max || bytes <= max || !yiov) {
        return rw(bs, offset, bytes, yiov, flags);
    }
    for (int64_t done = 0; done < bytes;) {
        int64_t num = MIN(bytes - done, max);
        YAVOIOVector sub;
        yavo_iovec_init_slice(&sub, yiov, (size_t)done, (size_t)num);
        int ret = rw(bs, offset + done, num, &sub, flags);
        yavo_iovec_destroy(&sub);
        if (ret < 0) {
            return ret;
        }
        done += num;
    }
    return 0;
}

static int drv_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                      BdrvRequestFlags flags)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bytes == 0) {
        return 0;
    }
    return drv_split(bs, offset, bytes, yiov, (BdrvRequestFlags)(flags & ~BDRV_REQ_PATH_ONLY),
                     bs->drv->bdrv_co_preadv);
}

// A read into bytes of yiov from yiov_offset on.
static int drv_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                           YAVOIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags)
{
    // A prefetch has no buffer (a filter hands it on).
    if (!yiov || (yiov_offset == 0 && yiov->size == (size_t)bytes)) {
        return drv_preadv(bs, offset, bytes, yiov, flags);
    }
    YAVOIOVector sub;
    yavo_iovec_init_slice(&sub, yiov, yiov_offset, bytes);
    int ret = drv_preadv(bs, offset, bytes, &sub, flags);
    yavo_iovec_destroy(&sub);
    return ret;
}

// Whether a write-type request must be followed by a flush: it asks for
// BDRV_REQ_FUA, which the driver does not honour itself (supported is its
// mask). The flag is taken out of *flags either way when it is not
// supported, and always on a node that ignores flushes.
static bool bdrv_fua_owed(BlockDriverState *bs, int supported, int *flags)
{
    if (!(*flags & BDRV_REQ_FUA)) {
        return false;
    }
    if (bs->open_flags & BDRV_O_NO_FLUSH) {
        *flags &= ~BDRV_REQ_FUA;
        return false;
    }
    if (supported & BDRV_REQ_FUA) {
        return false;
    }
    *flags &= ~BDRV_REQ_FUA;
    return true;
}

static int drv_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                       BdrvRequestFlags flags)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bytes == 0) {
        return 0;
    }
    int f = flags & ~BDRV_REQ_PATH_ONLY;
    bool flush = bdrv_fua_owed(bs, bs->supported_write_flags, &f);
    int ret = drv_split(bs, offset, bytes, yiov, (BdrvRequestFlags)f, bs->drv->bdrv_co_pwritev);
    bdrv_note_write(bs);
    if (ret >= 0 && flush) {
        // The write is durable only once the node has been flushed.
        ret = bdrv_co_flush(bs);
    }
    if (ret >= 0 && (uint64_t)(offset + bytes) > bs->wr_highest_offset) {
        bs->wr_highest_offset = offset + bytes;
    }
    if (ret >= 0) {
        bdrv_note_growth(bs, offset + bytes);
    }
    return ret;
}

typedef int (*DrvRw)(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                     BdrvRequestFlags flags);

// One request over a single bounce buffer.
static int drv_rw_buf(DrvRw rw, BlockDriverState *bs, int64_t offset, int64_t bytes, void *buf,
                      BdrvRequestFlags flags)
{
    YAVOIOVector b;
    yavo_iovec_init(&b, 1);
    yavo_iovec_add(&b, buf, bytes);
    int ret = rw(bs, offset, bytes, &b, flags);
    yavo_iovec_destroy(&b);
    return ret;
}

// The checks every request that changes the node's contents passes first;
// the link it comes through must hold a write permission.
static int bdrv_check_write(BdrvChild *child, int64_t offset, int64_t bytes)
{
    BlockDriverState *bs = child->bs;
    int ret = bdrv_check_request(bs, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    if (bs->read_only || !(child->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED))) {
        return -EPERM;
    }
    // A parent that may resize a filter writes past its end, as a format
    // does when it appends clusters to its file through the filter.
    if (bs->drv->is_filter && (child->perm & BLK_PERM_RESIZE)) {
        return 0;
    }
    return bdrv_check_bounds(bs, offset, bytes);
}

// What a tracked write-type request waits for before it reaches the
// driver. With BDRV_REQ_SERIALISING it excludes every overlapping request
// over whole clusters (failing with -EBUSY under BDRV_REQ_NO_WAIT instead
// of waiting); otherwise it waits for the serialising requests it overlaps.
static int bdrv_co_write_req_prepare(BdrvTrackedRequest *req, BdrvRequestFlags flags)
{
    BlockDriverState *bs = req->bs;
    assert(!(flags & BDRV_REQ_NO_WAIT) || (flags & BDRV_REQ_SERIALISING));
    if (!(flags & BDRV_REQ_SERIALISING)) {
        bdrv_wait_serialising_requests(req);
        return 0;
    }
    uint64_t align = bdrv_serialising_align(bs);
    YavoMutexGuard g(&bs->request_lock);
    tracked_request_set_serialising(req, align);
    if (flags & BDRV_REQ_NO_WAIT) {
        return bdrv_find_conflicting_request(req) ? -EBUSY : 0;
    }
    bdrv_wait_serialising_requests_locked(req);
    return 0;
}

// Bounce memory of copy-on-read is bounded so that one large read does not
// take a large buffer.
#define COR_BOUNCE_MAX ((int64_t)16 * 1024 * 1024)

// Copy-on-read over a serialising request: pieces of the range (widened to
// whole subclusters) that the node does not hold itself are read from
// below and written into the node; the caller gets its bytes from both.
static int bdrv_co_do_copy_on_readv(BdrvChild *child, int64_t offset, int64_t bytes,
                                    YAVOIOVector *yiov, size_t yiov_offset,
                                    BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    // An image owned by another process is never written.
    bool skip_write = bs->open_flags & BDRV_O_INACTIVE;
    bool prefetch = flags & BDRV_REQ_PREFETCH;
    int64_t cluster_offset, cluster_bytes;
    bdrv_round_to_subclusters(bs, offset, bytes, &cluster_offset, &cluster_bytes);
    int64_t skip = offset - cluster_offset;
    int64_t max_transfer = bs->bl.max_transfer ? MIN((int64_t)bs->bl.max_transfer,
                                                     BDRV_REQUEST_MAX_BYTES)
                                               : BDRV_REQUEST_MAX_BYTES;
    int64_t progress = 0;  // caller's bytes done
    void *bounce = nullptr;
    int ret = 0;

    while (cluster_bytes) {
        int64_t pnum = MIN(cluster_bytes, max_transfer);
        bool allocated = true;
        if (!skip_write) {
            int64_t n = 0;
            int r = bdrv_co_common_block_status_above(bs, bs, true, BDRV_BLOCK_MODE_ALLOCATION,
                                                      cluster_offset, pnum, &n, nullptr,
                                                      nullptr, nullptr);
            if (r < 0) {
                // Unknown: copying is safe, the data read is the same.
                allocated = false;
            } else {
                allocated = r & BDRV_BLOCK_ALLOCATED;
                if (!allocated && n == 0) {
                    // The node ends inside its last subcluster.
                    break;
                }
                pnum = n;
            }
        }
        assert(skip < pnum);
        int64_t owed = MAX((int64_t)0, MIN(pnum - skip, bytes - progress));
        if (!allocated) {
            pnum = MIN(pnum, COR_BOUNCE_MAX);
            if (!bounce) {
                int64_t need = MAX(pnum, cluster_bytes - pnum);
                int64_t allowed = MIN(max_transfer, COR_BOUNCE_MAX);
                bounce = bounce_alloc(bs, MIN(need, allowed));
                if (!bounce) {
                    ret = -ENOMEM;
                    break;
                }
            }
            owed = MAX((int64_t)0, MIN(pnum - skip, bytes - progress));
            ret = drv_rw_buf(drv_preadv, bs, cluster_offset, pnum, bounce, BDRV_REQ_NONE);
            if (ret < 0) {
                break;
            }
            ret = -ENOTSUP;
            if (bs->drv->bdrv_co_pwrite_zeroes && buffer_is_zero(bounce, pnum)) {
                bdrv_bsc_invalidate_range(bs, cluster_offset, pnum);
                ret = bs->drv->bdrv_co_pwrite_zeroes(bs, cluster_offset, pnum, BDRV_REQ_NONE);
                bdrv_note_write(bs);
            }
            if (ret == -ENOTSUP) {
                ret = drv_rw_buf(drv_pwritev, bs, cluster_offset, pnum, bounce,
                                 BDRV_REQ_WRITE_UNCHANGED);
            }
            if (ret < 0) {
                break;
            }
            if (!prefetch && owed) {
                yavo_iovec_from_buf(yiov, yiov_offset + progress, (char *)bounce + skip, owed);
            }
        } else if (!prefetch && owed) {
            ret = drv_preadv_part(bs, offset + progress, owed, yiov, yiov_offset + progress,
                                  BDRV_REQ_NONE);
            if (ret < 0) {
                break;
            }
        }
        cluster_offset += pnum;
        cluster_bytes -= pnum;
        progress += pnum - skip;
        skip = 0;
    }
    yavo_vfree(bounce);
    return ret < 0 ? ret : 0;
}

// An I/O vector has at most this many elements.
#define PADDED_IOV_MAX 1024

// The padding of a request that does not start or end on the node's
// request alignment: bounce memory for the partial blocks at its edges, and
// the vector that puts them around the caller's data.
typedef struct BdrvRequestPadding {
    uint8_t *buf;
    size_t buf_size;   // one alignment block, or two for a head and a tail
    uint8_t *tail_block;
    size_t head;       // bytes before the request in its first block
    size_t tail;       // bytes after the request in its last block
    bool merged;       // head, data and tail fill buf exactly: one read
    bool for_write;
    YAVOIOVector local_yiov;
    // Bounce memory standing in for the first caller elements when the
    // padded vector would have too many.
    uint8_t *collapse_buf;
    size_t collapse_size;
    YAVOIOVector collapse_vector;
} BdrvRequestPadding;

// Fills pad for [offset, offset + bytes); false when the request is
// aligned and needs none (pad is then empty).
static bool bdrv_init_padding(BlockDriverState *bs, int64_t offset, int64_t bytes, bool write,
                              BdrvRequestPadding *pad)
{
    size_t align = MAX(bs->bl.request_alignment, 1u);
    *pad = BdrvRequestPadding{};
    pad->head = (uint64_t)offset % align;
    pad->tail = ((uint64_t)offset + bytes) % align;
    if (pad->tail) {
        pad->tail = align - pad->tail;
    }
    if (!pad->head && !pad->tail) {
        return false;
    }
    assert(bytes > 0);
    size_t sum = pad->head + bytes + pad->tail;
    pad->buf_size = (pad->head && pad->tail && sum > align) ? 2 * align : align;
    pad->merged = sum == pad->buf_size;
    pad->for_write = write;
    return true;
}

// Allocates the edge memory and builds the padded vector around bytes of
// yiov from yiov_offset (a request without vector is only widened).
static int bdrv_create_padded_yiov(BlockDriverState *bs, BdrvRequestPadding *pad,
                                   YAVOIOVector *yiov, size_t yiov_offset, int64_t bytes)
{
    size_t align = MAX(bs->bl.request_alignment, 1u);
    pad->buf = (uint8_t *)bounce_alloc(bs, pad->buf_size);
    if (!pad->buf) {
        return -ENOMEM;
    }
    if (pad->tail) {
        pad->tail_block = pad->buf + pad->buf_size - align;
    }
    if (!yiov) {
        return 0;
    }
    if ((uint64_t)bytes > SIZE_MAX - pad->head - pad->tail) {
        return -EINVAL;
    }
    int n = yavo_iovec_subvec_niov(yiov, yiov_offset, bytes);
    int total = (pad->head ? 1 : 0) + n + (pad->tail ? 1 : 0);
    yavo_iovec_init(&pad->local_yiov, MIN(total, PADDED_IOV_MAX));
    if (pad->head) {
        yavo_iovec_add(&pad->local_yiov, pad->buf, pad->head);
    }
    size_t done = 0;
    if (total > PADDED_IOV_MAX) {
        // The first surplus + 1 caller elements become one bounce element.
        int collapse = total - PADDED_IOV_MAX + 1;
        size_t head_skip, tail_cut;
        int niov;
        struct iovec *iov = yavo_iovec_slice(yiov, yiov_offset, bytes, &head_skip, &tail_cut,
                                             &niov);
        assert(collapse < niov);
        for (int i = 0; i < collapse; i++) {
            pad->collapse_size += iov[i].iov_len;
        }
        pad->collapse_size -= head_skip;
        pad->collapse_buf = (uint8_t *)bounce_alloc(bs, pad->collapse_size);
        if (!pad->collapse_buf) {
            return -ENOMEM;
        }
        yavo_iovec_init_slice(&pad->collapse_vector, yiov, yiov_offset, pad->collapse_size);
        if (pad->for_write) {
            yavo_iovec_to_buf(&pad->collapse_vector, 0, pad->collapse_buf, pad->collapse_size);
        }
        yavo_iovec_add(&pad->local_yiov, pad->collapse_buf, pad->collapse_size);
        done = pad->collapse_size;
    }
    yavo_iovec_concat(&pad->local_yiov, yiov, yiov_offset + done, bytes - done);
    if (pad->tail) {
        yavo_iovec_add(&pad->local_yiov, pad->buf + pad->buf_size - pad->tail, pad->tail);
    }
    assert(pad->local_yiov.niov == MIN(total, PADDED_IOV_MAX));
    return 0;
}

// After the request: what a read put in the collapse memory goes to the
// caller; everything is released.
static void bdrv_padding_finalize(BdrvRequestPadding *pad)
{
    if (pad->collapse_buf) {
        if (!pad->for_write) {
            yavo_iovec_from_buf(&pad->collapse_vector, 0, pad->collapse_buf, pad->collapse_size);
        }
        yavo_iovec_destroy(&pad->collapse_vector);
        yavo_vfree(pad->collapse_buf);
    }
    if (pad->local_yiov.iov) {
        yavo_iovec_destroy(&pad->local_yiov);
    }
    yavo_vfree(pad->buf);
    *pad = BdrvRequestPadding{};
}

// Reads the partial blocks at the edges of a padded write (serialising).
static int bdrv_padding_rmw_read(BlockDriverState *bs, BdrvTrackedRequest *req,
                                 BdrvRequestPadding *pad)
{
    size_t align = MAX(bs->bl.request_alignment, 1u);
    assert(req->serialising && pad->buf);
    if (pad->head || pad->merged) {
        int ret = drv_rw_buf(drv_preadv, bs, req->offset, pad->merged ? pad->buf_size : align,
                             pad->buf, BDRV_REQ_NONE);
        if (ret < 0 || pad->merged) {
            return ret;
        }
    }
    if (pad->tail) {
        return drv_rw_buf(drv_preadv, bs, req->offset + req->bytes - align, align,
                          pad->tail_block, BDRV_REQ_NONE);
    }
    return 0;
}

// A read of whole alignment blocks under its tracked request.
static int bdrv_aligned_preadv(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                               int64_t bytes, YAVOIOVector *yiov, size_t yiov_offset,
                               BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    if (flags & BDRV_REQ_COPY_ON_READ) {
        // Nothing may change the clusters between the read and the
        // write-back.
        bdrv_make_request_serialising(req, bdrv_serialising_align(bs));
        int64_t pnum = 0;
        int ret = bdrv_co_common_block_status_above(bs, bs, true, BDRV_BLOCK_MODE_ALLOCATION,
                                                    offset, bytes, &pnum, nullptr, nullptr,
                                                    nullptr);
        if (ret < 0) {
            return ret;
        }
        if (!(ret & BDRV_BLOCK_ALLOCATED) || pnum != bytes) {
            return bdrv_co_do_copy_on_readv(child, offset, bytes, yiov, yiov_offset, flags);
        }
        if (flags & BDRV_REQ_PREFETCH) {
            return 0;
        }
        flags = (BdrvRequestFlags)(flags & ~BDRV_REQ_COPY_ON_READ);
    } else {
        bdrv_wait_serialising_requests(req);
    }
    return drv_preadv_part(bs, offset, bytes, yiov, yiov_offset, flags);
}

int bdrv_co_preadv(BdrvChild *child, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                   BdrvRequestFlags flags)
{
    assert_bdrv_graph_readable();
    BlockDriverState *bs = child->bs;
    int ret = bdrv_check_request(bs, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_check_bounds(bs, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    if (bytes > BDRV_REQUEST_MAX_BYTES) {
        return -EIO;
    }
    // Only a prefetch goes without a buffer.
    assert(yiov || (flags & BDRV_REQ_PREFETCH));
    if (bytes == 0 && offset % MAX(bs->bl.request_alignment, 1u)) {
        return 0;
    }
    bdrv_inc_in_flight(bs);
    if (__atomic_load_n(&bs->copy_on_read, __ATOMIC_SEQ_CST) > 0) {
        flags = (BdrvRequestFlags)(flags | BDRV_REQ_COPY_ON_READ);
    }
    BdrvRequestPadding pad;
    if (bdrv_init_padding(bs, offset, bytes, false, &pad)) {
        ret = bdrv_create_padded_yiov(bs, &pad, yiov, 0, bytes);
        if (ret < 0) {
            bdrv_padding_finalize(&pad);
            bdrv_dec_in_flight(bs);
            return ret;
        }
        offset -= pad.head;
        bytes += pad.head + pad.tail;
        if (yiov) {
            yiov = &pad.local_yiov;
        }
    }
    BdrvTrackedRequest req;
    tracked_request_begin(&req, bs, offset, bytes, TRACKED_READ);
    ret = bdrv_aligned_preadv(child, &req, offset, bytes, yiov, 0, flags);
    tracked_request_end(&req);
    bdrv_padding_finalize(&pad);
    bdrv_dec_in_flight(bs);
    return ret < 0 ? ret : 0;
}

static int bdrv_co_pwrite_zeroes_impl(BdrvChild *child, int64_t offset, int64_t bytes,
                                      BdrvRequestFlags flags);

static int bdrv_co_pwritev_impl(BdrvChild *child, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                    BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int ret = bdrv_check_write(child, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    if (bytes > BDRV_REQUEST_MAX_BYTES) {
        return -EIO;
    }
    bdrv_write_threshold_check_write(bs, offset, bytes);
    BdrvTrackedRequest req;
    if (flags & BDRV_REQ_WRITE_COMPRESSED) {
        if (!bs->drv->bdrv_co_pwritev_compressed) {
            return -ENOTSUP;
        }
        bdrv_inc_in_flight(bs);
        tracked_request_begin(&req, bs, offset, bytes, TRACKED_WRITE);
        ret = bdrv_co_write_req_prepare(&req, flags);
        if (ret >= 0) {
            ret = bs->drv->bdrv_co_pwritev_compressed(bs, offset, bytes, yiov);
        }
        int f = flags;
        if (ret >= 0 && bdrv_fua_owed(bs, 0, &f)) {
            ret = bdrv_co_flush(bs);
        }
        tracked_request_end(&req);
        bdrv_dec_in_flight(bs);
        return ret;
    }
    if (bs->detect_zeroes && bs->drv->bdrv_co_pwrite_zeroes && bytes > 0 &&
        yavo_iovec_is_zero(yiov, 0, bytes)) {
        // All-zero data is written as zeroes (deallocating with "unmap").
        int zflags = (flags & (BDRV_REQ_FUA | BDRV_REQ_SERIALISING | BDRV_REQ_NO_WAIT)) |
                     (bs->detect_zeroes == 2 ? BDRV_REQ_MAY_UNMAP : 0);
        return bdrv_co_pwrite_zeroes_impl(child, offset, bytes, (BdrvRequestFlags)zflags);
    }
    int64_t align = MAX(bs->bl.request_alignment, 1u);
    if (bytes == 0 && offset % align) {
        return 0;
    }
    bdrv_inc_in_flight(bs);
    if (offset % align == 0 && bytes % align == 0) {
        tracked_request_begin(&req, bs, offset, bytes, TRACKED_WRITE);
        ret = bdrv_co_write_req_prepare(&req, flags);
        if (ret >= 0) {
            ret = drv_pwritev(bs, offset, bytes, yiov, flags);
        }
        tracked_request_end(&req);
    } else {
        // Read-modify-write of the partial blocks at both ends: nothing
        // overlapping those blocks may run between the read and the write.
        assert(!(flags & BDRV_REQ_NO_WAIT));
        BdrvRequestPadding pad;
        bdrv_init_padding(bs, offset, bytes, true, &pad);
        ret = bdrv_create_padded_yiov(bs, &pad, yiov, 0, bytes);
        if (ret >= 0) {
            int64_t start = offset - pad.head, len = bytes + pad.head + pad.tail;
            tracked_request_begin(&req, bs, start, len, TRACKED_WRITE);
            bdrv_make_request_serialising(&req, align);
            // A failed read of the edges fails the write: nothing is written.
            ret = bdrv_padding_rmw_read(bs, &req, &pad);
            if (ret >= 0) {
                ret = bdrv_co_write_req_prepare(&req, flags);
            }
            if (ret >= 0) {
                ret = drv_pwritev(bs, start, len, &pad.local_yiov, flags);
            }
            tracked_request_end(&req);
        }
        bdrv_padding_finalize(&pad);
    }
    bdrv_dec_in_flight(bs);
    return ret < 0 ? ret : 0;
}

int bdrv_co_pwritev(BdrvChild *child, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                    BdrvRequestFlags flags)
{
    assert_bdrv_graph_readable();
    int ret = bdrv_co_pwritev_impl(child, offset, bytes, yiov, flags);
    if (ret >= 0) {
        bdrv_set_dirty(child->bs, offset, bytes);
    }
    return ret;
}

int bdrv_co_pread(BdrvChild *child, int64_t offset, int64_t bytes, void *buf,
                  BdrvRequestFlags flags)
{
    YAVOIOVector v;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, buf, bytes);
    int ret = bdrv_co_preadv(child, offset, bytes, &v, flags);
    yavo_iovec_destroy(&v);
    return ret;
}

int bdrv_co_pwrite(BdrvChild *child, int64_t offset, int64_t bytes, const void *buf,
                   BdrvRequestFlags flags)
{
    YAVOIOVector v;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, (void *)buf, bytes);
    int ret = bdrv_co_pwritev(child, offset, bytes, &v, flags);
    yavo_iovec_destroy(&v);
    return ret;
}

static int bdrv_co_pwrite_zeroes_impl(BdrvChild *child, int64_t offset, int64_t bytes,
                          BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int ret = bdrv_check_write(child, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    bdrv_write_threshold_check_write(bs, offset, bytes);
    bdrv_bsc_invalidate_range(bs, offset, bytes);
    int64_t align = MAX(bs->bl.request_alignment, 1u);
    if (bs->drv->bdrv_co_pwrite_zeroes && offset % align == 0 && bytes % align == 0) {
        bdrv_inc_in_flight(bs);
        BdrvTrackedRequest req;
        tracked_request_begin(&req, bs, offset, bytes, TRACKED_WRITE);
        ret = bdrv_co_write_req_prepare(&req, flags);
        int f = flags & ~BDRV_REQ_PATH_ONLY;
        bool flush = bdrv_fua_owed(bs, bs->supported_zero_flags, &f);
        if (ret >= 0) {
            ret = bs->drv->bdrv_co_pwrite_zeroes(bs, offset, bytes, (BdrvRequestFlags)f);
            bdrv_note_write(bs);
            if (ret >= 0) {
                bdrv_note_growth(bs, offset + bytes);
            }
        }
        if (ret >= 0 && flush) {
            ret = bdrv_co_flush(bs);
        }
        tracked_request_end(&req);
        bdrv_dec_in_flight(bs);
        if (ret != -ENOTSUP) {
            return ret;
        }
    }
    if (flags & BDRV_REQ_NO_FALLBACK) {
        return -ENOTSUP;
    }
    // Fallback: write a buffer of zeros in pieces. With FUA that the
    // driver's writes lack, one flush after the last piece makes them all
    // durable.
    int f = flags & (BDRV_REQ_FUA | BDRV_REQ_SERIALISING);
    bool flush = bdrv_fua_owed(bs, bs->supported_write_flags, &f);
    int64_t chunk = MIN(bytes, (int64_t)ZERO_CHUNK);
    void *zero = bounce_alloc(bs, MAX(chunk, (int64_t)1));
    if (!zero) {
        return -ENOMEM;
    }
    memset(zero, 0, MAX(chunk, (int64_t)1));
    ret = 0;
    while (bytes > 0 && ret >= 0) {
        int64_t n = MIN(bytes, chunk);
        // Each piece is a tracked write of its own.
        ret = bdrv_co_pwrite(child, offset, n, zero, (BdrvRequestFlags)f);
        offset += n;
        bytes -= n;
    }
    yavo_vfree(zero);
    if (ret >= 0 && flush) {
        ret = bdrv_co_flush(bs);
    }
    return ret;
}

int bdrv_co_pwrite_zeroes(BdrvChild *child, int64_t offset, int64_t bytes,
                          BdrvRequestFlags flags)
{
    assert_bdrv_graph_readable();
    int ret = bdrv_co_pwrite_zeroes_impl(child, offset, bytes, flags);
    if (ret >= 0) {
        bdrv_set_dirty(child->bs, offset, bytes);
    }
    return ret;
}

// 1 when the discard was passed to the driver (and the range changed),
// 0 when there was nothing to do, negative on failure.
static int bdrv_co_pdiscard_impl(BdrvChild *child, int64_t offset, int64_t bytes)
{
    BlockDriverState *bs = child->bs;
    int ret = bdrv_check_request(bs, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    if (bs->read_only) {
        return -EPERM;
    }
    // A node opened without "discard=unmap" ignores discards: its data
    // and its dirty bitmaps stay as they are.
    if (!(bs->open_flags & BDRV_O_UNMAP)) {
        return 0;
    }
    if (!bs->drv->bdrv_co_pdiscard || bytes == 0) {
        return 0;
    }
    bdrv_bsc_invalidate_range(bs, offset, bytes);
    bdrv_inc_in_flight(bs);
    BdrvTrackedRequest req;
    tracked_request_begin(&req, bs, offset, bytes, TRACKED_DISCARD);
    bdrv_wait_serialising_requests(&req);
    ret = bs->drv->bdrv_co_pdiscard(bs, offset, bytes);
    bdrv_note_write(bs);
    tracked_request_end(&req);
    bdrv_dec_in_flight(bs);
    // Discard is advisory: a node that cannot do it has done nothing wrong.
    if (ret == -ENOTSUP) {
        return 0;
    }
    return ret < 0 ? ret : 1;
}

int bdrv_co_pdiscard(BdrvChild *child, int64_t offset, int64_t bytes)
{
    assert_bdrv_graph_readable();
    int ret = bdrv_co_pdiscard_impl(child, offset, bytes);
    if (ret > 0) {
        bdrv_set_dirty(child->bs, offset, bytes);
    }
    return ret < 0 ? ret : 0;
}

// One step of an offloaded copy: on the source side (from_src) a tracked
// read of the source range, else a tracked write of the destination range.
static int bdrv_co_copy_range_internal(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                                       int64_t dst_offset, int64_t bytes,
                                       BdrvRequestFlags read_flags,
                                       BdrvRequestFlags write_flags, bool from_src)
{
    assert(!((read_flags | write_flags) & (BDRV_REQ_NO_FALLBACK | BDRV_REQ_NO_WAIT)));
    assert(!(read_flags & BDRV_REQ_SERIALISING));
    if (!dst || !dst->bs || !dst->bs->drv) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_check_request(dst->bs, dst_offset, bytes);
    if (ret < 0) {
        return ret;
    }
    if (bytes > BDRV_REQUEST_MAX_BYTES) {
        return -EIO;
    }
    if (write_flags & BDRV_REQ_ZERO_WRITE) {
        return bdrv_co_pwrite_zeroes(dst, dst_offset, bytes,
                                     (BdrvRequestFlags)(write_flags & ~BDRV_REQ_ZERO_WRITE));
    }
    if (!src || !src->bs || !src->bs->drv) {
        return -ENOMEDIUM;
    }
    ret = bdrv_check_request(src->bs, src_offset, bytes);
    if (ret < 0) {
        return ret;
    }
    if (!src->bs->drv->bdrv_co_copy_range_from || !dst->bs->drv->bdrv_co_copy_range_to) {
        return -ENOTSUP;
    }
    BdrvTrackedRequest req;
    if (from_src) {
        BlockDriverState *bs = src->bs;
        bdrv_inc_in_flight(bs);
        tracked_request_begin(&req, bs, src_offset, bytes, TRACKED_READ);
        bdrv_wait_serialising_requests(&req);
        ret = bs->drv->bdrv_co_copy_range_from(bs, src, src_offset, dst, dst_offset, bytes,
                                               read_flags, write_flags);
        tracked_request_end(&req);
        bdrv_dec_in_flight(bs);
        return ret;
    }
    BlockDriverState *bs = dst->bs;
    ret = bdrv_check_write(dst, dst_offset, bytes);
    if (ret < 0) {
        return ret;
    }
    bdrv_write_threshold_check_write(bs, dst_offset, bytes);
    bdrv_inc_in_flight(bs);
    tracked_request_begin(&req, bs, dst_offset, bytes, TRACKED_WRITE);
    ret = bdrv_co_write_req_prepare(&req, write_flags);
    if (ret >= 0) {
        ret = bs->drv->bdrv_co_copy_range_to(bs, src, src_offset, dst, dst_offset, bytes,
                                             read_flags, write_flags);
        bdrv_note_write(bs);
    }
    if (ret >= 0 && (uint64_t)(dst_offset + bytes) > bs->wr_highest_offset) {
        bs->wr_highest_offset = dst_offset + bytes;
    }
    if (ret >= 0) {
        bdrv_note_growth(bs, dst_offset + bytes);
    }
    tracked_request_end(&req);
    bdrv_dec_in_flight(bs);
    if (ret >= 0) {
        bdrv_set_dirty(bs, dst_offset, bytes);
    }
    return ret;
}

int bdrv_co_copy_range_from(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                            int64_t dst_offset, int64_t bytes, BdrvRequestFlags read_flags,
                            BdrvRequestFlags write_flags)
{
    return bdrv_co_copy_range_internal(src, src_offset, dst, dst_offset, bytes, read_flags,
                                       write_flags, true);
}

int bdrv_co_copy_range_to(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                          int64_t dst_offset, int64_t bytes, BdrvRequestFlags read_flags,
                          BdrvRequestFlags write_flags)
{
    return bdrv_co_copy_range_internal(src, src_offset, dst, dst_offset, bytes, read_flags,
                                       write_flags, false);
}

int bdrv_co_copy_range(BdrvChild *src, int64_t src_offset, BdrvChild *dst, int64_t dst_offset,
                       int64_t bytes, BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    return bdrv_co_copy_range_from(src, src_offset, dst, dst_offset, bytes, read_flags,
                                   write_flags);
}

int bdrv_co_flush(BlockDriverState *bs)
{
    assert_bdrv_graph_readable();
    if (!bs->drv || bs->read_only) {
        return 0;
    }
    bdrv_inc_in_flight(bs);
    // Flushes pass one at a time, each covering the writes completed
    // before it came.
    uint64_t generation;
    {
        YavoMutexGuard g(&bs->request_lock);
        generation = __atomic_load_n(&bs->write_generation, __ATOMIC_SEQ_CST);
        YavoLockable lock = yavo_make_lockable(&bs->request_lock);
        while (bs->flush_active) {
            yavo_co_queue_wait_impl(&bs->flush_waiters, &lock, 0);
        }
        bs->flush_active = true;
    }

    int ret = 0;
    bool whole = bs->drv->bdrv_co_flush != nullptr;
    if (whole) {
        ret = bs->drv->bdrv_co_flush(bs);
    } else if (bs->drv->bdrv_co_flush_to_os) {
        ret = bs->drv->bdrv_co_flush_to_os(bs);
    }
    if (ret >= 0 && !whole && !(bs->open_flags & BDRV_O_NO_FLUSH) &&
        bs->flushed_generation != generation) {
        if (!bs->drv) {
            ret = -ENOMEDIUM;
        } else if (bs->drv->bdrv_co_flush_to_disk) {
            ret = bs->drv->bdrv_co_flush_to_disk(bs);
        }
    }
    if (ret >= 0 && !whole) {
        // Every child we may have written to, also after one failed. The
        // file child always: writes through a wrapper reach it even while
        // no parent holds the write permission.
        for (BdrvChild *c = bs->children; c; c = c->next) {
            if (c == bs->file || (c->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED))) {
                int r = bdrv_co_flush(c->bs);
                if (r < 0 && ret >= 0) {
                    ret = r;
                }
            }
        }
    }
    if (ret >= 0) {
        bs->flushed_generation = generation;
    }
    {
        YavoMutexGuard g(&bs->request_lock);
        bs->flush_active = false;
        YavoLockable lock = yavo_make_lockable(&bs->request_lock);
        yavo_co_enter_next_impl(&bs->flush_waiters, &lock);
    }
    bdrv_dec_in_flight(bs);
    return ret < 0 ? ret : 0;
}

// ---------------------------------------------------------------------------
// Device control, zones, and the frozen view of filters

typedef struct AioIoctlWait {
    Coroutine *co;
    int ret;
    bool done;
    bool waiting;  // the coroutine sleeps until the completion wakes it
} AioIoctlWait;

static void bdrv_aio_ioctl_done(void *opaque, int ret)
{
    AioIoctlWait *w = (AioIoctlWait *)opaque;
    w->ret = ret;
    w->done = true;
    if (w->waiting) {
        aio_co_wake(w->co);
    }
}

int bdrv_co_ioctl(BlockDriverState *bs, unsigned long req, void *buf)
{
    assert_bdrv_graph_readable();
    bdrv_inc_in_flight(bs);
    const BlockNodeDriver *drv = bs->drv;
    int ret;
    if (!drv || (!drv->bdrv_co_ioctl && !drv->bdrv_aio_ioctl)) {
        ret = -ENOTSUP;
    } else if (drv->bdrv_co_ioctl) {
        ret = drv->bdrv_co_ioctl(bs, req, buf);
    } else {
        AioIoctlWait w = {yavo_coroutine_self(), 0, false, false};
        BlockAIOCB *acb = drv->bdrv_aio_ioctl(bs, req, buf, bdrv_aio_ioctl_done, &w);
        if (!acb) {
            ret = -ENOTSUP;
        } else {
            // The completion may have come before the call returned.
            if (!w.done) {
                w.waiting = true;
                yavo_coroutine_yield();
            }
            ret = w.ret;
        }
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

int bdrv_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                        BlockZoneDescriptor *zones)
{
    assert_bdrv_graph_readable();
    bdrv_inc_in_flight(bs);
    int ret = -ENOTSUP;
    if (bs->drv && bs->drv->bdrv_co_zone_report && bs->bl.zoned != BLK_Z_NONE) {
        ret = bs->drv->bdrv_co_zone_report(bs, offset, nr_zones, zones);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

int bdrv_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len)
{
    assert_bdrv_graph_readable();
    bdrv_inc_in_flight(bs);
    int ret = -ENOTSUP;
    if (bs->drv && bs->drv->bdrv_co_zone_mgmt && bs->bl.zoned != BLK_Z_NONE) {
        ret = bs->drv->bdrv_co_zone_mgmt(bs, op, offset, len);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

int bdrv_co_zone_append(BlockDriverState *bs, int64_t *offset, YAVOIOVector *yiov,
                        BdrvRequestFlags flags)
{
    assert_bdrv_graph_readable();
    // An append names the zone by its start and writes the whole vector.
    if (*offset < 0 || yiov->size > (size_t)BDRV_MAX_LENGTH ||
        *offset > BDRV_MAX_LENGTH - (int64_t)yiov->size) {
        return -EIO;
    }
    bdrv_inc_in_flight(bs);
    int ret = -ENOTSUP;
    if (bs->drv && bs->drv->bdrv_co_zone_append && bs->bl.zoned != BLK_Z_NONE) {
        ret = bs->drv->bdrv_co_zone_append(bs, offset, yiov, flags);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

void bdrv_cancel_in_flight(BlockDriverState *bs)
{
    if (bs && bs->drv && bs->drv->bdrv_cancel_in_flight) {
        bs->drv->bdrv_cancel_in_flight(bs);
    }
}

int bdrv_co_preadv_snapshot(BdrvChild *child, int64_t offset, int64_t bytes,
                            YAVOIOVector *yiov, size_t yiov_offset)
{
    assert_bdrv_graph_readable();
    BlockDriverState *bs = child->bs;
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_preadv_snapshot) {
        return -ENOTSUP;
    }
    bdrv_inc_in_flight(bs);
    int ret = bs->drv->bdrv_co_preadv_snapshot(bs, offset, bytes, yiov, yiov_offset);
    bdrv_dec_in_flight(bs);
    return ret;
}

int bdrv_co_snapshot_block_status(BlockDriverState *bs, unsigned mode, int64_t offset,
                                  int64_t bytes, int64_t *pnum, int64_t *map,
                                  BlockDriverState **file)
{
    assert_bdrv_graph_readable();
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_snapshot_block_status) {
        return -ENOTSUP;
    }
    bdrv_inc_in_flight(bs);
    int ret = bs->drv->bdrv_co_snapshot_block_status(bs, mode, offset, bytes, pnum, map, file);
    bdrv_dec_in_flight(bs);
    return ret;
}

int bdrv_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    assert_bdrv_graph_readable();
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_pdiscard_snapshot) {
        return -ENOTSUP;
    }
    bdrv_inc_in_flight(bs);
    int ret = bs->drv->bdrv_co_pdiscard_snapshot(bs, offset, bytes);
    bdrv_dec_in_flight(bs);
    return ret;
}

// ---------------------------------------------------------------------------
// Limits

// The largest request alignment a driver may ask for.
#define BDRV_MAX_ALIGNMENT (1u << 30)

// Takes over what a child's limits demand of requests and buffers that
// pass through to it. The request alignment, the zero-write alignment and
// the zone limits are the node's own.
static void bdrv_merge_limits(BlockLimits *dst, const BlockLimits *src)
{
    dst->opt_mem_alignment = MAX(dst->opt_mem_alignment, src->opt_mem_alignment);
    dst->min_mem_alignment = MAX(dst->min_mem_alignment, src->min_mem_alignment);
    auto min_non_zero = [](auto a, auto b) { return !a ? b : !b ? a : MIN(a, b); };
    dst->max_transfer = min_non_zero(dst->max_transfer, src->max_transfer);
    dst->max_hw_transfer = min_non_zero(dst->max_hw_transfer, src->max_hw_transfer);
    dst->max_iov = min_non_zero(dst->max_iov, src->max_iov);
    dst->max_hw_iov = min_non_zero(dst->max_hw_iov, src->max_hw_iov);
}

typedef struct LimitsUndo {
    BlockDriverState *bs;
    BlockLimits old;
} LimitsUndo;

static void bdrv_refresh_limits_abort(void *opaque)
{
    LimitsUndo *u = (LimitsUndo *)opaque;
    u->bs->bl = u->old;
}

static TransactionActionDrv bdrv_refresh_limits_drv = {
    .abort = bdrv_refresh_limits_abort,
    .commit = nullptr,
    .clean = g_free,
};

int bdrv_refresh_limits(BlockDriverState *bs, Transaction *tran, Error **errp)
{
    const BlockNodeDriver *drv = bs->drv;
    if (tran) {
        LimitsUndo *u = g_new(LimitsUndo, 1);
        u->bs = bs;
        u->old = bs->bl;
        tran_add(tran, &bdrv_refresh_limits_drv, u);
    }
    bs->bl = BlockLimits{};
    if (!drv) {
        return 0;
    }
    // Byte-granular drivers take any request; the others whole sectors.
    bs->bl.request_alignment = drv->bdrv_co_preadv ? 1 : 512;
    bool merged = false;
    for (BdrvChild *c = bs->children; c; c = c->next) {
        if (c->bs && (c->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED | BDRV_CHILD_COW))) {
            bdrv_merge_limits(&bs->bl, &c->bs->bl);
            merged = true;
        }
    }
    if (!merged) {
        long page = sysconf(_SC_PAGESIZE);
        bs->bl.min_mem_alignment = 512;
        bs->bl.opt_mem_alignment = page > 4096 ? (uint64_t)page : 4096;
        bs->bl.max_iov = 1024;  // what the host takes in one call
    }
    if (drv->bdrv_refresh_limits) {
        Error *local_err = nullptr;
        drv->bdrv_refresh_limits(bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
    }
    if (bs->bl.request_alignment > BDRV_MAX_ALIGNMENT) {
        error_setg(errp, "Driver requires too large request alignment");
        return -EINVAL;
    }
    return 0;
}

int bdrv_co_truncate(BdrvChild *child, int64_t offset, bool exact, PreallocMode prealloc,
                     BdrvRequestFlags flags, Error **errp)
{
    assert_bdrv_graph_readable();
    BlockDriverState *bs = child->bs;
    if (offset < 0 || offset > BDRV_MAX_LENGTH) {
        error_setg(errp, "Invalid length %lld", (long long)offset);
        return -EINVAL;
    }
    if (!bs->drv) {
        error_setg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    if (bs->read_only) {
        error_setg(errp, "Image is read-only");
        return -EACCES;
    }
    if (!bs->drv->bdrv_co_truncate) {
        error_setg(errp, "Image format driver does not support resize");
        return -ENOTSUP;
    }
    bdrv_inc_in_flight(bs);
    // Growing excludes every request over the new area; shrinking waits
    // for serialising requests across the new end.
    int64_t old_size = bs->total_sectors * 512;
    BdrvTrackedRequest req;
    if (offset > old_size) {
        tracked_request_begin(&req, bs, old_size, offset - old_size, TRACKED_TRUNCATE);
        bdrv_make_request_serialising(&req, 1);
    } else {
        tracked_request_begin(&req, bs, offset, 0, TRACKED_TRUNCATE);
        bdrv_wait_serialising_requests(&req);
    }
    // A shrink and a grow leave a hole where the cache may remember data.
    bdrv_bsc_invalidate_range(bs, MIN(offset, old_size), INT64_MAX);
    int ret = bs->drv->bdrv_co_truncate(bs, offset, exact, prealloc, flags, errp);
    bdrv_note_write(bs);
    if (ret >= 0) {
        int64_t len = bdrv_co_getlength(bs);
        if (len < 0) {
            ret = (int)len;
            error_setg_errno(errp, -ret, "Could not refresh total sector count");
        } else {
            bdrv_dirty_bitmap_truncate(bs, len);
            // Devices above learn the new size.
            for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
                if (!c->parent) {
                    blk_root_resize(c);
                }
            }
        }
    }
    tracked_request_end(&req);
    bdrv_dec_in_flight(bs);
    return ret;
}

int64_t bdrv_co_getlength(BlockDriverState *bs)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    int64_t len = bs->drv->bdrv_co_getlength(bs);
    if (len >= 0) {
        bs->total_sectors = align_up(len, 512) / 512;
    }
    return len;
}

// ---------------------------------------------------------------------------
// Synchronous wrappers: outside a coroutine the operation runs in one of
// its own, which holds a read lock of the graph while it runs.

typedef struct SyncReq {
    BlockDriverState *bs;
    BdrvChild child;
    int64_t offset;
    int64_t bytes;
    void *buf;
    bool exact;
    PreallocMode prealloc;
    BdrvCheckResult *result;
    BdrvCheckMode fix;
    Error **errp;
    int64_t ret;
} SyncReq;

static void sync_init(SyncReq *r, BlockDriverState *bs)
{
    memset(r, 0, sizeof(*r));
    r->bs = bs;
    r->child.bs = bs;
    r->child.name = (char *)"sync";
    r->child.perm = BLK_PERM_ALL;
}

int64_t bdrv_getlength(BlockDriverState *bs)
{
    SyncReq r;
    sync_init(&r, bs);
    bool done;
    bdrv_run_co_in(r.bs, [](void *o) {
        SyncReq *r = (SyncReq *)o;
        bdrv_graph_co_rdlock();
        r->ret = bdrv_co_getlength(r->bs);
        bdrv_graph_co_rdunlock();
    }, &r, &done);
    return r.ret;
}

int bdrv_pread(BlockDriverState *bs, int64_t offset, int64_t bytes, void *buf)
{
    SyncReq r;
    sync_init(&r, bs);
    r.offset = offset;
    r.bytes = bytes;
    r.buf = buf;
    bool done;
    bdrv_run_co_in(r.bs, [](void *o) {
        SyncReq *r = (SyncReq *)o;
        bdrv_graph_co_rdlock();
        r->ret = bdrv_co_pread(&r->child, r->offset, r->bytes, r->buf, BDRV_REQ_NONE);
        bdrv_graph_co_rdunlock();
    }, &r, &done);
    return (int)r.ret;
}

int bdrv_pwrite(BlockDriverState *bs, int64_t offset, int64_t bytes, const void *buf)
{
    SyncReq r;
    sync_init(&r, bs);
    r.offset = offset;
    r.bytes = bytes;
    r.buf = (void *)buf;
    bool done;
    bdrv_run_co_in(r.bs, [](void *o) {
        SyncReq *r = (SyncReq *)o;
        bdrv_graph_co_rdlock();
        r->ret = bdrv_co_pwrite(&r->child, r->offset, r->bytes, r->buf, BDRV_REQ_NONE);
        bdrv_graph_co_rdunlock();
    }, &r, &done);
    return (int)r.ret;
}

int bdrv_flush(BlockDriverState *bs)
{
    SyncReq r;
    sync_init(&r, bs);
    bool done;
    bdrv_run_co_in(r.bs, [](void *o) {
        SyncReq *r = (SyncReq *)o;
        bdrv_graph_co_rdlock();
        r->ret = bdrv_co_flush(r->bs);
        bdrv_graph_co_rdunlock();
    }, &r, &done);
    return (int)r.ret;
}

int bdrv_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                  Error **errp)
{
    SyncReq r;
    sync_init(&r, bs);
    r.offset = offset;
    r.exact = exact;
    r.prealloc = prealloc;
    r.errp = errp;
    bool done;
    bdrv_run_co_in(r.bs, [](void *o) {
        SyncReq *r = (SyncReq *)o;
        bdrv_graph_co_rdlock();
        r->ret = bdrv_co_truncate(&r->child, r->offset, r->exact, r->prealloc, BDRV_REQ_NONE,
                                  r->errp);
        bdrv_graph_co_rdunlock();
    }, &r, &done);
    return (int)r.ret;
}

int bdrv_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    memset(result, 0, sizeof(*result));
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_check) {
        return -ENOTSUP;
    }
    SyncReq r;
    sync_init(&r, bs);
    r.result = result;
    r.fix = fix;
    bool done;
    bdrv_run_co_in(r.bs, [](void *o) {
        SyncReq *r = (SyncReq *)o;
        bdrv_graph_co_rdlock();
        r->ret = r->bs->drv->bdrv_co_check(r->bs, r->result, r->fix);
        bdrv_graph_co_rdunlock();
    }, &r, &done);
    return (int)r.ret;
}

// ---------------------------------------------------------------------------
// Making a node read as zeroes

static int bdrv_pwrite_zeroes_sync(BdrvChild *child, int64_t offset, int64_t bytes,
                                   BdrvRequestFlags flags)
{
    struct Z {
        BdrvChild *child;
        int64_t offset, bytes;
        BdrvRequestFlags flags;
        int ret;
    } z = {child, offset, bytes, flags, 0};
    bool done;
    bdrv_run_co_in(child->bs, [](void *o) {
        Z *z = (Z *)o;
        bdrv_graph_co_rdlock();
        z->ret = bdrv_co_pwrite_zeroes(z->child, z->offset, z->bytes, z->flags);
        bdrv_graph_co_rdunlock();
    }, &z, &done);
    return z.ret;
}

int bdrv_make_zero(BdrvChild *child, int flags)
{
    BlockDriverState *bs = child->bs;
    int64_t len = bdrv_getlength(bs);
    if (len < 0) {
        return (int)len;
    }
    for (int64_t offset = 0; offset < len;) {
        int64_t pnum;
        int ret = bdrv_block_status(bs, offset, MIN(len - offset, BDRV_REQUEST_MAX_BYTES), &pnum,
                                    nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        if (!(ret & BDRV_BLOCK_ZERO)) {
            ret = bdrv_pwrite_zeroes_sync(child, offset, pnum, (BdrvRequestFlags)flags);
            if (ret < 0) {
                return ret;
            }
        }
        offset += pnum;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Request buffers and cancellation

size_t bdrv_opt_mem_align(BlockDriverState *bs)
{
    if (!bs || !bs->drv || !bs->bl.opt_mem_alignment) {
        long page = sysconf(_SC_PAGESIZE);
        return page > 4096 ? (size_t)page : 4096;
    }
    return (size_t)bs->bl.opt_mem_alignment;
}

void *yavo_blockalign(BlockDriverState *bs, size_t size)
{
    return yavo_memalign(bdrv_opt_mem_align(bs), size);
}

void *yavo_try_blockalign(BlockDriverState *bs, size_t size)
{
    size_t align = bdrv_opt_mem_align(bs);
    return yavo_try_memalign(align, size ? size : align);
}

void bdrv_aio_cancel(BlockAIOCB *acb)
{
    // Our reference keeps the record alive; the request's own goes when
    // it has completed.
    yavo_aio_ref(acb);
    bdrv_aio_cancel_async(acb);
    AIO_WAIT_WHILE_POLL(nullptr, acb->refcnt > 1);
    yavo_aio_unref(acb);
}

void bdrv_aio_cancel_async(BlockAIOCB *acb)
{
    if (acb->aiocb_info->cancel_async) {
        acb->aiocb_info->cancel_async(acb);
    }
}
