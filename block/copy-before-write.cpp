// The "copy-before-write" and "snapshot-access" filters (see
// copy-before-write.h).
#include "block/copy-before-write.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/backing-chain.h"
#include "block/block-copy.h"
#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "util/error.h"
#include "yapi/visitor.h"
#include "yobject/block-ydict.h"
#include "yobject/yobject.h"

// Keeps a point-in-time view of a disk readable while the guest goes on changing it. Guest writes,
// zeroing and discards pass through cbw_do_copy_before_write, which saves the old clusters to the
// target before the source is touched; guest reads go straight to the source. Snapshot readers
// come in through the second driver, which forwards to the snapshot callbacks of the first, and
// there each run of clusters is read from the target if already copied, otherwise from the source.
// The two sides meet in the bitmaps, the list of running source reads and the error, with the lock
// ordering a reader's choice of child against a writer's finished copy. bdrv_cbw_init must
// register both drivers before bdrv_cbw_append can insert a filter by driver name.
typedef struct CopyBeforeWriteState {
    BlockCopyState *bcs;
    BdrvChild *target;
    // Decides who suffers when a copy fails: the guest, whose write is refused, or the snapshot,
    // which becomes unreadable while the guest carries on.
    OnCbwError on_cbw_error;
    uint64_t cbw_timeout_ns;
    bool discard_source;
    CoMutex lock;
    BdrvDirtyBitmap *access_bitmap;  // clusters a snapshot reader may read
    BdrvDirtyBitmap *done_bitmap;    // clusters copied by guest writes
    // Snapshot reads now running against the source. A guest write that has finished its copy
    // waits for the overlapping ones before it changes the source.
    RangeRequestList frozen_read_reqs;
    // Zero while the snapshot is intact, otherwise the first negative errno of a failed copy. Once
    // set, snapshot reads get -EACCES and guest writes no longer copy.
    int snapshot_error;
} CopyBeforeWriteState;

// Reads change nothing, so they need neither a copy nor the lock.
static int cbw_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                         BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

// Drops the in-flight count taken before block_copy. It is done here and not when block_copy
// returns, so a copy that outlives its timed-out caller still counts as work on the node.
static void block_copy_cb(void *opaque)
{
    bdrv_dec_in_flight((BlockDriverState *)opaque);
}

// Saves the old contents of all clusters that the request touches. Returning 0 lets the caller
// change the source, which does not always mean that a copy was made; a negative value means the
// caller must leave the source alone.
static int cbw_do_copy_before_write(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    BdrvRequestFlags flags)
{
    CopyBeforeWriteState *s = (CopyBeforeWriteState *)bs->opaque;
    // The request promises to leave the data as it is, so there are no old contents to save.
    if (flags & BDRV_REQ_WRITE_UNCHANGED) {
        return 0;
    }
    // The snapshot is already lost, so further copies would only slow the guest down.
    if (__atomic_load_n(&s->snapshot_error, __ATOMIC_SEQ_CST)) {
        return 0;
    }
    int64_t cluster_size = block_copy_cluster_size(s->bcs);
    // The range is widened to whole clusters, since copying and both bitmaps work in that unit.
    // With 65536-byte clusters, a write of 1000 bytes at 70000 gives off 65536 and end 131072, so
    // one full cluster is copied.
    int64_t off = offset / cluster_size * cluster_size;
    int64_t end = (offset + bytes + cluster_size - 1) / cluster_size * cluster_size;
    // Must come before block_copy, because block_copy_cb gives the count back and could otherwise
    // run first.
    bdrv_inc_in_flight(bs);
    int ret = block_copy(s->bcs, off, end - off, true, s->cbw_timeout_ns, block_copy_cb, bs);
    // The guest write will not happen, so the source still holds the old data: there is nothing to
    // mark and no reader to wait for.
    if (ret < 0 && s->on_cbw_error == ON_CBW_ERROR_BREAK_GUEST_WRITE) {
        return ret;
    }
    yavo_co_mutex_lock(&s->lock);
    if (ret < 0) {
        assert(s->on_cbw_error == ON_CBW_ERROR_BREAK_SNAPSHOT);
        // The first error is kept; later failures do not overwrite it.
        if (!s->snapshot_error) {
            s->snapshot_error = ret;
        }
    } else {
        bdrv_set_dirty_bitmap(s->done_bitmap, off, end - off);
    }
    // Readers that registered before the lock was taken may still be reading the source, so the
    // write waits for them. Readers that come later see the done bit and use the target, or see
    // the error and are refused. The lock is handed over because it has to be released during the
    // wait: cbw_snapshot_read_unlock needs it to remove a request.
    reqlist_wait_all(&s->frozen_read_reqs, off, end - off, &s->lock);
    yavo_co_mutex_unlock(&s->lock);
    return 0;
}

// The copy has to be finished before the source is written, or the old data would be gone. On
// failure the error goes to the guest and the source stays unchanged.
static int cbw_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                          BdrvRequestFlags flags)
{
    int ret = cbw_do_copy_before_write(bs, offset, bytes, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

static int cbw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags)
{
    int ret = cbw_do_copy_before_write(bs, offset, bytes, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

// A discard may destroy old contents just as a write does, so it is passed without flags and takes
// the same copy step.
static int cbw_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int ret = cbw_do_copy_before_write(bs, offset, bytes, BDRV_REQ_NONE);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

// The whole flush of the node: the source only. The target holds copies
// that the job owns; a guest flush, or the close when the job drops the
// filter, does not sync it (nor fail with it).
static int cbw_co_flush(BlockDriverState *bs)
{
    return bs->file ? bdrv_co_flush(bs->file->bs) : 0;
}

static int64_t cbw_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

// Locks a range for a snapshot read: null when it may not be read.
// *pnum gets the length of the run the chosen child serves.
static RangeRequest *cbw_snapshot_read_lock(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                            int64_t *pnum, BdrvChild **file)
{
    CopyBeforeWriteState *s = (CopyBeforeWriteState *)bs->opaque;
    RangeRequest *req = g_new0(RangeRequest, 1);
    yavo_co_mutex_lock(&s->lock);
    // One unreadable cluster anywhere in the range refuses the whole range, not just the part
    // behind it. A negative result from the search means that no zero bit was found.
    if (s->snapshot_error || bdrv_dirty_bitmap_next_zero(s->access_bitmap, offset, bytes) >= 0) {
        yavo_co_mutex_unlock(&s->lock);
        g_free(req);
        return nullptr;
    }
    bool done;
    // Only the run at the start of the range is judged: done tells whether it is copied, and pnum
    // how far that answer holds.
    bdrv_dirty_bitmap_status(s->done_bitmap, offset, bytes, &done, pnum);
    if (done) {
        // Copied already: the target holds it and nothing need be held.
        req->offset = req->bytes = -1;
        *file = s->target;
    } else {
        // Registered under the same lock as the bitmap check, so no writer can mark the range done
        // and move on between the two. The request covers all the remaining bytes, even when the
        // run in pnum is shorter.
        reqlist_init_req(&s->frozen_read_reqs, req, offset, bytes);
        *file = bs->file;
    }
    yavo_co_mutex_unlock(&s->lock);
    return req;
}

static void cbw_snapshot_read_unlock(BlockDriverState *bs, RangeRequest *req)
{
    CopyBeforeWriteState *s = (CopyBeforeWriteState *)bs->opaque;
    // The -1 pair marks a read from the target, which was never put on the list, so it is freed
    // without taking the lock.
    if (req->offset == -1 && req->bytes == -1) {
        g_free(req);
        return;
    }
    yavo_co_mutex_lock(&s->lock);
    reqlist_remove_req(req);
    yavo_co_mutex_unlock(&s->lock);
    g_free(req);
}

// Reads run by run, as copied and uncopied clusters can alternate. With 65536-byte clusters, a
// read of 131072 bytes at 0 with only the first cluster copied takes 65536 bytes from the target,
// then 65536 from the source. If a later run fails, the earlier part of the buffer has already
// been filled.
static int cbw_co_preadv_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  YAVOIOVector *yiov, size_t yiov_offset)
{
    while (bytes) {
        int64_t cur;
        BdrvChild *file;
        RangeRequest *req = cbw_snapshot_read_lock(bs, offset, bytes, &cur, &file);
        if (!req) {
            return -EACCES;
        }
        YAVOIOVector part;
        yavo_iovec_init_slice(&part, yiov, yiov_offset, (size_t)cur);
        // The lock is not held during the I/O. A source read is protected by its registered
        // request instead, so guest writes elsewhere are not held up.
        int ret = bdrv_co_preadv(file, offset, cur, &part, BDRV_REQ_NONE);
        yavo_iovec_destroy(&part);
        // Released before ret is checked, since a request left on the list after a failed read
        // would block overlapping guest writes for good.
        cbw_snapshot_read_unlock(bs, req);
        if (ret < 0) {
            return ret;
        }
        bytes -= cur;
        offset += cur;
        yiov_offset += (size_t)cur;
    }
    return 0;
}

// Answers for the first run only, so pnum may come back shorter than bytes and the caller has to
// ask again for the rest.
static int cbw_co_snapshot_block_status(BlockDriverState *bs, unsigned mode, int64_t offset,
                                        int64_t bytes, int64_t *pnum, int64_t *map,
                                        BlockDriverState **file)
{
    CopyBeforeWriteState *s = (CopyBeforeWriteState *)bs->opaque;
    int64_t cur;
    BdrvChild *child;
    RangeRequest *req = cbw_snapshot_read_lock(bs, offset, bytes, &cur, &child);
    if (!req) {
        return -EACCES;
    }
    // The child is passed as both top and base, with the base included, so only that node is
    // queried and not its backing chain.
    int ret = bdrv_co_common_block_status_above(child->bs, child->bs, true, mode, offset, cur, pnum,
                                                map, file, nullptr);
    if (child == s->target) {
        // Only copied clusters are read from the target: they are ours.
        ret = ret < 0 ? ret : ret | BDRV_BLOCK_ALLOCATED;
    }
    cbw_snapshot_read_unlock(bs, req);
    return ret;
}

// The snapshot reader gives up a range: it becomes unreadable, is dropped from the copying still
// to do, and its space in the target is discarded.
static int cbw_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    CopyBeforeWriteState *s = (CopyBeforeWriteState *)bs->opaque;
    uint32_t cluster_size = (uint32_t)block_copy_cluster_size(s->bcs);
    // The range shrinks to the clusters it covers completely, the reverse of the widening for
    // writes, because the rest of a partly covered cluster may still be wanted. With 65536-byte
    // clusters, 200000 bytes at 70000 become 131072 to 262144, while 1000 bytes at 70000 cover no
    // full cluster and the call returns 0.
    int64_t aligned_offset = (offset + cluster_size - 1) / cluster_size * cluster_size;
    int64_t aligned_end = (offset + bytes) / cluster_size * cluster_size;
    if (aligned_end <= aligned_offset) {
        return 0;
    }
    int64_t aligned_bytes = aligned_end - aligned_offset;
    yavo_co_mutex_lock(&s->lock);
    // Access is withdrawn first, so that no new read can start on clusters whose copy is about to
    // be discarded.
    bdrv_reset_dirty_bitmap(s->access_bitmap, aligned_offset, aligned_bytes);
    yavo_co_mutex_unlock(&s->lock);
    block_copy_reset(s->bcs, aligned_offset, aligned_bytes);
    return bdrv_co_pdiscard(s->target, aligned_offset, aligned_bytes);
}

static void cbw_refresh_filename(BlockDriverState *bs)
{
    g_strlcpy(bs->exact_filename, bs->file->bs->filename, 260);
}

// The role tells the two children apart: cbw_open gives the target the plain data role, while the
// source is the filtered child.
static void cbw_child_perm(BlockDriverState *bs, BdrvChild *c, unsigned role, uint64_t perm,
                           uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    CopyBeforeWriteState *s = (CopyBeforeWriteState *)bs->opaque;
    if (!(role & BDRV_CHILD_FILTERED)) {
        // The target: its size was matched once, at the start.
        *nperm = BLK_PERM_WRITE;
        *nshared = BLK_PERM_ALL & ~(uint64_t)BLK_PERM_RESIZE;
        return;
    }
    bdrv_default_perms(bs, role, perm, shared, nperm, nshared);
    // With a parent attached, the filter must be able to read old data from the source, and nobody
    // else may write or resize it: a write that bypassed the filter would change the source
    // without a copy. Write permission is added for discard_source even if no parent asked for it.
    if (bs->parents) {
        *nperm |= BLK_PERM_CONSISTENT_READ;
        if (s->discard_source) {
            *nperm |= BLK_PERM_WRITE;
        }
        *nshared &= ~(uint64_t)(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    }
}

// Takes the filter's own keys out of options. The two bitmap strings are set only if a bitmap was
// named, and the caller has to free them, also after a later failure in here.
static int cbw_parse_options(YDict *options, char **bitmap_node, char **bitmap_name,
                             OnCbwError *on_cbw_error, int64_t *timeout, int64_t *min_cluster,
                             Error **errp)
{
    YDict *sub = nullptr;
    // The bitmap can be given as flat keys such as bitmap.node or as a nested dictionary. Both end
    // up in sub, and the nested values win where a key occurs twice.
    ydict_extract_subydict(options, &sub, "bitmap.");
    YObject *v = ydict_get(options, "bitmap");
    if (v && yobject_type(v) == YTYPE_YDICT) {
        ydict_join(sub, yobject_to_ydict(v), true);
    }
    ydict_del(options, "bitmap");
    if (ydict_size(sub)) {
        const char *node = ydict_get_try_str(sub, "node"), *name = ydict_get_try_str(sub, "name");
        if (!node || !name) {
            error_setg(errp, "Parameter 'bitmap' needs 'node' and 'name'");
            ydict_unref(sub);
            return -EINVAL;
        }
        *bitmap_node = g_strdup(node);
        *bitmap_name = g_strdup(name);
    }
    ydict_unref(sub);
    *on_cbw_error = ON_CBW_ERROR_BREAK_GUEST_WRITE;
    if (const char *e = ydict_get_try_str(options, "on-cbw-error")) {
        int i = yapi_enum_parse(&OnCbwError_lookup, e, -1, errp);
        if (i < 0) {
            return -EINVAL;
        }
        *on_cbw_error = (OnCbwError)i;
    }
    ydict_del(options, "on-cbw-error");
    // The second size is parsed only if the first succeeded, so local_err never has to take two
    // errors.
    Error *local_err = nullptr;
    *timeout = bdrv_measure_opt_size(options, "cbw-timeout", 0, &local_err);
    *min_cluster = local_err ? 0 : bdrv_measure_opt_size(options, "min-cluster-size", 0, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    ydict_del(options, "cbw-timeout");
    ydict_del(options, "min-cluster-size");
    return 0;
}

static int cbw_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    CopyBeforeWriteState *s = (CopyBeforeWriteState *)bs->opaque;
    g_autofree char *bitmap_node = nullptr, *bitmap_name = nullptr;
    int64_t timeout, min_cluster;
    if (cbw_parse_options(options, &bitmap_node, &bitmap_name, &s->on_cbw_error, &timeout,
                          &min_cluster, errp) < 0) {
        return -EINVAL;
    }
    bs->file = bdrv_open_child(nullptr, options, "file", bs, false, flags, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    s->target = bdrv_open_child_role(nullptr, options, "target", bs, BDRV_CHILD_DATA, false,
                                     flags, errp);
    if (!s->target) {
        return -EINVAL;
    }
    BdrvDirtyBitmap *bitmap = nullptr;
    // Without a bitmap option this stays null, and block_copy_state_new is called without one.
    if (bitmap_node) {
        bitmap = block_dirty_bitmap_lookup(bitmap_node, bitmap_name, errp);
        if (!bitmap) {
            return -EINVAL;
        }
    }
    // The option is in seconds: 45 becomes 45000000000 ns. A missing option gives 0.
    s->cbw_timeout_ns = timeout > 0 ? (uint64_t)timeout * 1000000000ULL : 0;
    bs->total_sectors = bs->file->bs->total_sectors;
    // The filter acts on the unchanged-write flag itself, so it is offered in any case. The other
    // flags are merely passed down, so they are offered only if the source supports them.
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED | (BDRV_REQ_FUA & bs->file->bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_WRITE_UNCHANGED |
        ((BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK) & bs->file->bs->supported_zero_flags);
    s->discard_source = flags & BDRV_O_CBW_DISCARD_SOURCE;
    Error *local_err = nullptr;
    s->bcs = block_copy_state_new(bs->file, s->target, bs, bitmap, s->discard_source,
                                  (uint64_t)min_cluster, &local_err);
    if (!s->bcs) {
        error_propagate_prepend(errp, local_err, "Cannot create block-copy-state: ");
        return -EINVAL;
    }
    uint32_t cluster_size = (uint32_t)block_copy_cluster_size(s->bcs);
    // Both bitmaps use the block-copy cluster size, so that one bit stands for exactly one unit of
    // copying.
    s->done_bitmap = bdrv_create_dirty_bitmap(bs, cluster_size, nullptr, errp);
    if (!s->done_bitmap) {
        return -EINVAL;
    }
    // Disabled so that guest writes do not mark it by themselves; a bit may be set only after a
    // successful copy.
    bdrv_disable_dirty_bitmap(s->done_bitmap);
    s->access_bitmap = bdrv_create_dirty_bitmap(bs, cluster_size, nullptr, errp);
    if (!s->access_bitmap) {
        return -EINVAL;
    }
    bdrv_disable_dirty_bitmap(s->access_bitmap);
    // Snapshot readers start with access to just the clusters block copy has marked. After this,
    // bits are only cleared, by cbw_co_pdiscard_snapshot.
    bdrv_dirty_bitmap_merge_internal(s->access_bitmap, block_copy_dirty_bitmap(s->bcs));
    yavo_co_mutex_init(&s->lock);
    return 0;
}

static void cbw_close(BlockDriverState *bs)
{
    CopyBeforeWriteState *s = (CopyBeforeWriteState *)bs->opaque;
    if (s->access_bitmap) {
        bdrv_release_dirty_bitmap(s->access_bitmap);
        s->access_bitmap = nullptr;
    }
    if (s->done_bitmap) {
        bdrv_release_dirty_bitmap(s->done_bitmap);
        s->done_bitmap = nullptr;
    }
    block_copy_state_free(s->bcs);
    s->bcs = nullptr;
}

// Accepts a reopen as it is, with no state of its own to prepare.
static int cbw_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

// The null entry ends the list. The trailing dot in "bitmap." matches the prefix that
// cbw_parse_options extracts.
static const char *const cbw_strong_opts[] = {"target", "bitmap.", "on-cbw-error", "cbw-timeout",
                                              "min-cluster-size", nullptr};

static const BlockNodeDriver bdrv_cbw_filter = {
    .format_name = "copy-before-write",
    .instance_size = sizeof(CopyBeforeWriteState),
    .is_filter = true,
    .strong_runtime_opts = cbw_strong_opts,
    .bdrv_refresh_filename = cbw_refresh_filename,
    .bdrv_open = cbw_open,
    .bdrv_close = cbw_close,
    .bdrv_co_preadv = cbw_co_preadv,
    .bdrv_co_pwritev = cbw_co_pwritev,
    .bdrv_co_pwrite_zeroes = cbw_co_pwrite_zeroes,
    .bdrv_co_pdiscard = cbw_co_pdiscard,
    .bdrv_co_preadv_snapshot = cbw_co_preadv_snapshot,
    .bdrv_co_snapshot_block_status = cbw_co_snapshot_block_status,
    .bdrv_co_pdiscard_snapshot = cbw_co_pdiscard_snapshot,
    .bdrv_co_flush = cbw_co_flush,
    .bdrv_co_getlength = cbw_co_getlength,
    .bdrv_reopen_prepare = cbw_reopen_prepare,
    .bdrv_child_perm = cbw_child_perm,
};

// Inserts the filter above source and returns it, or null with errp set. Source and target must
// have the same size. The state handed out through bcs still belongs to the filter and is freed in
// cbw_close, so the caller must neither free it nor use it after bdrv_cbw_drop.
BlockDriverState *bdrv_cbw_append(BlockDriverState *source, BlockDriverState *target,
                                  const char *filter_node_name, bool discard_source,
                                  uint64_t min_cluster_size, BlockCopyState **bcs,
                                  OnCbwError on_cbw_error, Error **errp)
{
    assert(source->total_sectors == target->total_sectors);
    // The value is stored as a signed 64-bit integer below, where anything larger would turn
    // negative.
    if (min_cluster_size > (uint64_t)INT64_MAX) {
        error_setg(errp, "min-cluster-size too large: %llu > %lli",
                   (unsigned long long)min_cluster_size, (long long)INT64_MAX);
        return nullptr;
    }
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "copy-before-write");
    if (filter_node_name) {
        ydict_put_str(opts, "node-name", filter_node_name);
    }
    ydict_put_str(opts, "file", bdrv_get_node_name(source));
    ydict_put_str(opts, "target", bdrv_get_node_name(target));
    // Passed by name because cbw_parse_options reads the option as text.
    ydict_put_str(opts, "on-cbw-error", OnCbwError_lookup.array[on_cbw_error]);
    ydict_put_int(opts, "min-cluster-size", (int64_t)min_cluster_size);
    int flags = BDRV_O_RDWR | (discard_source ? BDRV_O_CBW_DISCARD_SOURCE : 0);
    BlockDriverState *top = bdrv_insert_node(source, opts, flags, errp);
    if (!top) {
        return nullptr;
    }
    // The caller chose no name, so the node is marked as one that was added implicitly.
    if (!filter_node_name) {
        top->implicit = true;
    }
    *bcs = ((CopyBeforeWriteState *)top->opaque)->bcs;
    return top;
}

// Has no way to report failure to its caller, so it prints the error and aborts if the filter
// cannot be taken out of the graph. The reference is given up only after the removal.
void bdrv_cbw_drop(BlockDriverState *bs)
{
    Error *local_err = nullptr;
    if (bdrv_drop_filter(bs, &local_err) < 0) {
        error_report_err(local_err);
        abort();
    }
    bdrv_unref(bs);
}

// ---------------------------------------------------------------------------
// snapshot-access

static int snapshot_access_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    // The child is opened as data and not as filtered, since this node shows the child's snapshot
    // and not its current contents.
    bs->file = bdrv_open_child_role(nullptr, options, "file", bs, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY,
                                    false, flags, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    bs->total_sectors = bs->file->bs->total_sectors;
    return 0;
}

static void snapshot_access_close(BlockDriverState *)
{
}

static int snapshot_access_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     YAVOIOVector *yiov, BdrvRequestFlags flags)
{
    // The snapshot read callback takes no request flags, so a flagged read is refused instead of
    // having its flags silently dropped.
    if (flags) {
        return -ENOTSUP;
    }
    return bdrv_co_preadv_snapshot(bs->file, offset, bytes, yiov, 0);
}

static int snapshot_access_co_block_status(BlockDriverState *bs, unsigned mode, int64_t offset,
                                           int64_t bytes, int64_t *pnum, int64_t *map,
                                           BlockDriverState **file)
{
    return bdrv_co_snapshot_block_status(bs->file->bs, mode, offset, bytes, pnum, map, file);
}

// Discarding is how a reader says that it is finished with a range. On a copy-before-write child,
// later reads of the fully covered clusters fail with -EACCES.
static int snapshot_access_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard_snapshot(bs->file->bs, offset, bytes);
}

// A snapshot must not change, so writes are refused, and zeroing likewise.
static int snapshot_access_co_pwritev(BlockDriverState *, int64_t, int64_t, YAVOIOVector *,
                                      BdrvRequestFlags)
{
    return -ENOTSUP;
}

static int snapshot_access_co_pwrite_zeroes(BlockDriverState *, int64_t, int64_t, BdrvRequestFlags)
{
    return -ENOTSUP;
}

static int64_t snapshot_access_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

static void snapshot_access_refresh_filename(BlockDriverState *bs)
{
    g_strlcpy(bs->exact_filename, bs->file->bs->filename, sizeof(bs->exact_filename));
}

// Asks for nothing and shares everything, so attaching a reader does not get in the way of the
// guest's writes through the node below.
static void snapshot_access_child_perm(BlockDriverState *, BdrvChild *, unsigned, uint64_t,
                                       uint64_t, uint64_t *nperm, uint64_t *nshared)
{
    *nperm = 0;
    *nshared = BLK_PERM_ALL;
}

// Needs no instance data, as the bitmaps, lock and error all live in the node below.
static const BlockNodeDriver bdrv_snapshot_access_drv = {
    .format_name = "snapshot-access",
    .instance_size = 0,
    .bdrv_refresh_filename = snapshot_access_refresh_filename,
    .bdrv_open = snapshot_access_open,
    .bdrv_close = snapshot_access_close,
    .bdrv_co_preadv = snapshot_access_co_preadv,
    .bdrv_co_pwritev = snapshot_access_co_pwritev,
    .bdrv_co_pwrite_zeroes = snapshot_access_co_pwrite_zeroes,
    .bdrv_co_pdiscard = snapshot_access_co_pdiscard,
    .bdrv_co_getlength = snapshot_access_co_getlength,
    .bdrv_co_block_status = snapshot_access_co_block_status,
    .bdrv_child_perm = snapshot_access_child_perm,
};

void bdrv_cbw_init(void)
{
    bdrv_register(&bdrv_cbw_filter);
    bdrv_register(&bdrv_snapshot_access_drv);
}
