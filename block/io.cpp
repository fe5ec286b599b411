// The request path: checks, alignment, in-flight accounting, the fallbacks
// of optional driver operations, drain and the synchronous wrappers.
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/node-context.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <glib.h>

#include "util/aio-wait.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/memalign.h"

#define BDRV_MAX_LENGTH (INT64_MAX & ~INT64_C(511))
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

// Parents of a node stop issuing requests while it is drained: node
// parents are quiesced in turn, backends lift their I/O limits so that
// held requests run at once instead of waiting for their timers.
void bdrv_parent_drained_begin_single(BdrvChild *c)
{
    assert(!c->quiesced_parent);
    c->quiesced_parent = true;
    if (c->parent) {
        bdrv_do_drained_begin_quiesce(c->parent);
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
        d->done = true;
        aio_co_wake(d->co);
        return;
    }
    // The hand-over itself kept the node in place; it is no request.
    bdrv_dec_in_flight(d->bs);
    if (d->begin) {
        bdrv_drained_begin(d->bs);
    } else {
        bdrv_drained_end(d->bs);
    }
    d->done = true;
    aio_co_wake(d->co);
}

static void bdrv_co_yield_to_drain(BlockDriverState *bs, bool begin)
{
    DrainCo d = {yavo_coroutine_self(), bs, begin, false};
    if (bs) {
        bdrv_inc_in_flight(bs);
    }
    aio_bh_schedule_oneshot_full(yavo_get_aio_context(), bdrv_co_drain_bh_cb, &d,
                                 "bdrv_co_drain_bh_cb");
    while (!d.done) {
        yavo_coroutine_yield();
    }
}

void bdrv_drained_begin(BlockDriverState *bs)
{
    if (yavo_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, true);
        return;
    }
    bdrv_do_drained_begin_quiesce(bs);
    AIO_WAIT_WHILE_POLL(yavo_get_aio_context(), bdrv_requests_pending(bs));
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

static int64_t align_down(int64_t v, int64_t a) { return v / a * a; }
static int64_t align_up(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

static void *bounce_alloc(BlockDriverState *bs, size_t size)
{
    size_t align = MAX(MAX(bs->bl.min_mem_alignment, bs->bl.request_alignment), 512u);
    void *p = yavo_try_memalign(align, size);
    return p;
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
    return bs->drv->bdrv_co_preadv(bs, offset, bytes, yiov, flags);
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
    int ret = bs->drv->bdrv_co_pwritev(bs, offset, bytes, yiov, flags);
    if (ret >= 0 && (uint64_t)(offset + bytes) > bs->wr_highest_offset) {
        bs->wr_highest_offset = offset + bytes;
    }
    if (ret >= 0 && bs->drv && bs->drv->protocol &&
        offset + bytes > bs->total_sectors * 512) {
        bs->total_sectors = align_up(offset + bytes, 512) / 512;
    }
    return ret;
}

typedef int (*DrvRw)(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                     BdrvRequestFlags flags);

// An aligned request shares the node with other aligned ones, but must not
// overlap a read-modify-write in progress when the node has an alignment.
static int drv_rw_aligned(DrvRw rw, BlockDriverState *bs, int64_t align, int64_t offset,
                          int64_t bytes, YAVOIOVector *yiov, BdrvRequestFlags flags)
{
    bool locked = align > 1;
    if (locked) {
        yavo_co_rwlock_rdlock(&bs->rmw_lock);
    }
    int ret = rw(bs, offset, bytes, yiov, flags);
    if (locked) {
        yavo_co_rwlock_unlock(&bs->rmw_lock);
    }
    return ret;
}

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
    return bdrv_check_bounds(bs, offset, bytes);
}

int bdrv_co_preadv(BdrvChild *child, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                   BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int ret = bdrv_check_request(bs, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_check_bounds(bs, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    bdrv_inc_in_flight(bs);
    int64_t align = bs->bl.request_alignment;
    if (align <= 1 || (offset % align == 0 && bytes % align == 0)) {
        ret = drv_rw_aligned(drv_preadv, bs, align, offset, bytes, yiov, flags);
    } else {
        int64_t start = align_down(offset, align);
        int64_t end = align_up(offset + bytes, align);
        void *buf = bounce_alloc(bs, end - start);
        if (!buf) {
            ret = -ENOMEM;
        } else {
            yavo_co_rwlock_rdlock(&bs->rmw_lock);
            ret = drv_rw_buf(drv_preadv, bs, start, end - start, buf, flags);
            yavo_co_rwlock_unlock(&bs->rmw_lock);
            if (ret >= 0) {
                yavo_iovec_from_buf(yiov, 0, (char *)buf + (offset - start), bytes);
            }
            yavo_vfree(buf);
        }
    }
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
    bdrv_write_threshold_check_write(bs, offset, bytes);
    if (flags & BDRV_REQ_WRITE_COMPRESSED) {
        if (!bs->drv->bdrv_co_pwritev_compressed) {
            return -ENOTSUP;
        }
        bdrv_inc_in_flight(bs);
        ret = bs->drv->bdrv_co_pwritev_compressed(bs, offset, bytes, yiov);
        bdrv_dec_in_flight(bs);
        return ret;
    }
    if (bs->detect_zeroes && bs->drv->bdrv_co_pwrite_zeroes && bytes > 0 &&
        yavo_iovec_is_zero(yiov, 0, bytes)) {
        // All-zero data is written as zeroes (deallocating with "unmap").
        int zflags = (flags & BDRV_REQ_FUA) | (bs->detect_zeroes == 2 ? BDRV_REQ_MAY_UNMAP : 0);
        return bdrv_co_pwrite_zeroes_impl(child, offset, bytes, (BdrvRequestFlags)zflags);
    }
    bdrv_inc_in_flight(bs);
    int64_t align = bs->bl.request_alignment;
    if (align <= 1 || (offset % align == 0 && bytes % align == 0)) {
        ret = drv_rw_aligned(drv_pwritev, bs, align, offset, bytes, yiov, flags);
    } else {
        // Read-modify-write of the partial blocks at both ends, exclusive of
        // every other request of the node.
        int64_t start = align_down(offset, align);
        int64_t end = align_up(offset + bytes, align);
        void *buf = bounce_alloc(bs, end - start);
        if (!buf) {
            ret = -ENOMEM;
        } else {
            yavo_co_rwlock_wrlock(&bs->rmw_lock);
            ret = drv_rw_buf(drv_preadv, bs, start, align, buf, BDRV_REQ_NONE);
            if (ret >= 0 && end - align > start) {
                ret = drv_rw_buf(drv_preadv, bs, end - align, align,
                                 (char *)buf + (end - align - start), BDRV_REQ_NONE);
            }
            if (ret >= 0) {
                yavo_iovec_to_buf(yiov, 0, (char *)buf + (offset - start), bytes);
                ret = drv_rw_buf(drv_pwritev, bs, start, end - start, buf, flags);
            }
            yavo_co_rwlock_unlock(&bs->rmw_lock);
            yavo_vfree(buf);
        }
    }
    bdrv_dec_in_flight(bs);
    return ret < 0 ? ret : 0;
}

int bdrv_co_pwritev(BdrvChild *child, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                    BdrvRequestFlags flags)
{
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
    int64_t align = MAX(bs->bl.request_alignment, 1u);
    if (bs->drv->bdrv_co_pwrite_zeroes && offset % align == 0 && bytes % align == 0) {
        bdrv_inc_in_flight(bs);
        ret = bs->drv->bdrv_co_pwrite_zeroes(bs, offset, bytes, flags);
        bdrv_dec_in_flight(bs);
        if (ret != -ENOTSUP) {
            return ret;
        }
    }
    if (flags & BDRV_REQ_NO_FALLBACK) {
        return -ENOTSUP;
    }
    // Fallback: write a buffer of zeros in pieces.
    int64_t chunk = MIN(bytes, (int64_t)ZERO_CHUNK);
    void *zero = bounce_alloc(bs, MAX(chunk, (int64_t)1));
    if (!zero) {
        return -ENOMEM;
    }
    memset(zero, 0, MAX(chunk, (int64_t)1));
    ret = 0;
    while (bytes > 0 && ret >= 0) {
        int64_t n = MIN(bytes, chunk);
        ret = bdrv_co_pwrite(child, offset, n, zero, (BdrvRequestFlags)(flags & BDRV_REQ_FUA));
        offset += n;
        bytes -= n;
    }
    yavo_vfree(zero);
    return ret;
}

int bdrv_co_pwrite_zeroes(BdrvChild *child, int64_t offset, int64_t bytes,
                          BdrvRequestFlags flags)
{
    int ret = bdrv_co_pwrite_zeroes_impl(child, offset, bytes, flags);
    if (ret >= 0) {
        bdrv_set_dirty(child->bs, offset, bytes);
    }
    return ret;
}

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
    if (!bs->drv->bdrv_co_pdiscard || bytes == 0) {
        return 0;
    }
    bdrv_inc_in_flight(bs);
    ret = bs->drv->bdrv_co_pdiscard(bs, offset, bytes);
    bdrv_dec_in_flight(bs);
    // Discard is advisory: a node that cannot do it has done nothing wrong.
    return ret == -ENOTSUP ? 0 : ret;
}

int bdrv_co_pdiscard(BdrvChild *child, int64_t offset, int64_t bytes)
{
    int ret = bdrv_co_pdiscard_impl(child, offset, bytes);
    if (ret >= 0) {
        bdrv_set_dirty(child->bs, offset, bytes);
    }
    return ret;
}

int bdrv_co_flush(BlockDriverState *bs)
{
    if (!bs->drv || bs->read_only) {
        return 0;
    }
    int ret = 0;
    bdrv_inc_in_flight(bs);
    if (bs->drv->bdrv_co_flush_to_os) {
        ret = bs->drv->bdrv_co_flush_to_os(bs);
    }
    if (ret >= 0 && bs->drv && bs->drv->bdrv_co_flush_to_disk &&
        !(bs->open_flags & BDRV_O_NO_FLUSH)) {
        ret = bs->drv->bdrv_co_flush_to_disk(bs);
    }
    if (ret >= 0 && bs->file) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    bdrv_dec_in_flight(bs);
    return ret;
}

int bdrv_co_truncate(BdrvChild *child, int64_t offset, bool exact, PreallocMode prealloc,
                     BdrvRequestFlags flags, Error **errp)
{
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
    int ret = bs->drv->bdrv_co_truncate(bs, offset, exact, prealloc, flags, errp);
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
// Synchronous wrappers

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
        r->ret = bdrv_co_getlength(r->bs);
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
        r->ret = bdrv_co_pread(&r->child, r->offset, r->bytes, r->buf, BDRV_REQ_NONE);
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
        r->ret = bdrv_co_pwrite(&r->child, r->offset, r->bytes, r->buf, BDRV_REQ_NONE);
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
        r->ret = bdrv_co_flush(r->bs);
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
        r->ret = bdrv_co_truncate(&r->child, r->offset, r->exact, r->prealloc, BDRV_REQ_NONE,
                                  r->errp);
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
        r->ret = r->bs->drv->bdrv_co_check(r->bs, r->result, r->fix);
    }, &r, &done);
    return (int)r.ret;
}
