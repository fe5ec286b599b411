// qcow2 amendment from an option set: version upgrade and downgrade (with
// zero clusters expanded into zero-filled data clusters, since version 2
// has no zero flag), refcount width, lazy refcounts and size. Every step
// that rewrites the header puts its in-memory change back when the
// rewrite fails.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include <vector>

#include "block/block-backend.h"
#include "block/dirty-bitmap.h"
#include "block/options.h"
#include "block/qcow2.h"
#include "util/error.h"
#include "util/memalign.h"
#include "yobject/yobject.h"

// ---------------------------------------------------------------------------
// Progress over the planned operations

enum {
    // Zero, so that a cleared Qcow2AmendHelperCBInfo starts with no operation behind it.
    QCOW2_NO_OPERATION = 0,
    QCOW2_UPGRADING,
    QCOW2_UPDATING_ENCRYPTION,
    QCOW2_CHANGING_REFCOUNT_ORDER,
    QCOW2_DOWNGRADING,
};

// Joins the separate progress counts of several operations into one for the caller. The number of
// operations is fixed beforehand, and a step announces itself by setting current_operation before
// its first report.
typedef struct Qcow2AmendHelperCBInfo {
    BlockDriverAmendStatusCB *original_status_cb;
    void *original_cb_opaque;
    int current_operation;
    int last_operation;
    int total_operations;
    int operations_completed;
    int64_t offset_completed;
    // Size last reported by the running operation. It is added to offset_completed only when the
    // next operation makes its first report.
    int64_t last_work_size;
} Qcow2AmendHelperCBInfo;

// Passed to the steps as their progress callback. The size of later operations is not known yet,
// so each is assumed to be as large as the average of those seen so far, and the total can change
// from one operation to the next.
static void qcow2_amend_helper_cb(BlockDriverState *bs, int64_t offset, int64_t total_work_size,
                                  void *opaque)
{
    Qcow2AmendHelperCBInfo *info = (Qcow2AmendHelperCBInfo *)opaque;
    assert(info->total_operations > 0);
    // A change of operation means that the previous one is finished, so its size moves into the
    // completed part.
    if (info->current_operation != info->last_operation) {
        if (info->last_operation != QCOW2_NO_OPERATION) {
            info->offset_completed += info->last_work_size;
            info->operations_completed++;
        }
        info->last_operation = info->current_operation;
    }
    assert(info->operations_completed < info->total_operations);
    info->last_work_size = total_work_size;
    int64_t current = info->offset_completed + total_work_size;
    // With two operations planned, a first one of size 2 gives 2 + 2 * 1 / 1 = 4. When the second
    // reports a size of 10, the current sum is 12, no operation is left to estimate, and the total
    // becomes 12 + 12 * 0 / 2 = 12.
    int64_t projected = current + current * (info->total_operations -
                                             info->operations_completed - 1) /
                                      (info->operations_completed + 1);
    if (info->original_status_cb) {
        info->original_status_cb(bs, info->offset_completed + offset, projected,
                                 info->original_cb_opaque);
    }
}

// ---------------------------------------------------------------------------
// Steps, each in a coroutine under the image lock

static int mark_clean(BlockDriverState *bs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (!(s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        return 0;
    }
    // Counts held back by lazy refcounts reach the file first.
    int ret = qcow2_flush_caches(bs);
    if (ret < 0) {
        return ret;
    }
    // Cleared only after the flush has succeeded, since a header without this bit tells the next
    // user that the refcounts on disk can be relied on.
    s->incompatible_features &= ~(uint64_t)QCOW2_INCOMPAT_DIRTY;
    ret = qcow2_update_header(bs);
    if (ret < 0) {
        s->incompatible_features |= QCOW2_INCOMPAT_DIRTY;
    } else {
        s->lazy_dirty = false;
    }
    return ret;
}

// Brings the snapshot table up to date while the header still says version 2, and rewrites the
// header last. A failure with the table thus leaves the version unchanged.
static int upgrade(BlockDriverState *bs, Qcow2ProgressCB *cb, void *opaque, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    cb(bs, 0, 2, opaque);
    bool rewrite = false;
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        // Version 3 requires 16 bytes of extra data in a snapshot entry, for a 64-bit VM state
        // size and the disk size. One shorter entry is enough to have the whole table written
        // again.
        rewrite |= s->snapshots[i].extra_data_size < 16;
    }
    if (rewrite) {
        int ret = qcow2_write_snapshots(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update the snapshot table");
            return ret;
        }
    }
    cb(bs, 1, 2, opaque);
    // Set before the call because the header is written from this state.
    s->qcow_version = 3;
    int ret = qcow2_update_header(bs);
    if (ret < 0) {
        s->qcow_version = 2;
        error_setg_errno(errp, -ret, "Failed to update the image header");
        return ret;
    }
    cb(bs, 2, 2, opaque);
    return 0;
}

// Turns the zero clusters of one L1 table into zero-filled data clusters,
// reading and writing its L2 tables on disk.
static int expand_zero_clusters_in_l1(BlockDriverState *bs, const uint64_t *l1, uint32_t l1_size,
                                      int64_t *visited, int64_t total, Qcow2ProgressCB *cb,
                                      void *opaque)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // Images with subclusters have no zero clusters (and cannot be
    // downgraded, as their incompatible bit stays set).
    assert(!has_subclusters(s));
    int cb_bits = s->cluster_bits;
    // A backing file that is only named counts as well: an unallocated cluster would then show the
    // backing data instead of zeroes.
    bool has_backing = bs->backing || bs->backing_file[0];
    uint64_t *l2 = (uint64_t *)yavo_memalign(4096, s->cluster_size);
    int ret = 0;
    // visited runs on across calls, so that the active table and those of the snapshots form one
    // progress count.
    for (uint32_t i = 0; i < l1_size && ret >= 0; i++, (*visited)++) {
        uint64_t l2_off = l1[i] & L1E_OFFSET_MASK;
        if (!l2_off) {
            if (cb) {
                cb(bs, *visited + 1, total, opaque);
            }
            continue;
        }
        if (l2_off & (uint64_t)(s->cluster_size - 1)) {
            qcow2_signal_corruption(bs, true, -1, -1,
                                    "L2 table offset %#llx unaligned (L1 index: %#x)",
                                    (unsigned long long)l2_off, i);
            ret = -EIO;
            break;
        }
        uint64_t r;
        // The number of references to this L2 table. A cluster newly allocated for one of its
        // entries needs the same count, because each of those references reaches the cluster too.
        ret = qcow2_get_refcount(bs, (int64_t)(l2_off >> cb_bits), &r);
        if (ret < 0) {
            break;
        }
        ret = bdrv_co_pread(bs->file, (int64_t)l2_off, s->cluster_size, l2, BDRV_REQ_NONE);
        if (ret < 0) {
            break;
        }
        bool dirty = false;
        for (int64_t j = 0; j < s->l2_size && ret >= 0; j++) {
            uint64_t e = GUINT64_FROM_BE(l2[j]);
            Qcow2ClusterType t = qcow2_get_cluster_type(bs, e);
            if (t != QCOW2_CLUSTER_ZERO_PLAIN && t != QCOW2_CLUSTER_ZERO_ALLOC) {
                continue;
            }
            if (t == QCOW2_CLUSTER_ZERO_PLAIN && !has_backing) {
                // Unallocated reads as zeroes anyway.
                l2[j] = 0;
                dirty = true;
                continue;
            }
            int64_t off;
            bool allocated = false;
            if (t == QCOW2_CLUSTER_ZERO_PLAIN) {
                off = qcow2_alloc_clusters(bs, s->cluster_size);
                if (off < 0) {
                    ret = (int)off;
                    break;
                }
                allocated = true;
                // A new cluster starts with a count of 1, so the difference is added: for a table
                // referenced 3 times, 2 more.
                if (r > 1) {
                    ret = qcow2_update_refcount(bs, off, s->cluster_size, (int64_t)r - 1);
                    if (ret < 0) {
                        // Only the first reference is given back, as the additional ones were not
                        // taken.
                        qcow2_free_clusters(bs, off, s->cluster_size);
                        break;
                    }
                }
            } else {
                // This zero cluster already has space of its own. It is filled with zeroes below,
                // so that it reads the same once the entry has lost its zero flag.
                off = (int64_t)(e & L2E_OFFSET_MASK);
            }
            if (off & (s->cluster_size - 1)) {
                qcow2_signal_corruption(
                    bs, true, -1, -1,
                    "Cluster allocation offset %#llx unaligned (L2 offset: %#llx, L2 index: %#x)",
                    (unsigned long long)off, (unsigned long long)l2_off, (unsigned)j);
                ret = -EIO;
            }
            if (ret >= 0) {
                // A damaged entry could point at metadata, which the zeroes would destroy. The
                // mask of 0 exempts no structure from the check.
                ret = qcow2_pre_write_overlap_check(bs, 0, off, s->cluster_size);
            }
            if (ret >= 0) {
                ret = bdrv_co_pwrite_zeroes(bs->file, off, s->cluster_size, BDRV_REQ_NONE);
            }
            if (ret < 0) {
                if (allocated) {
                    // Each call drops one reference and the new cluster holds r of them. A cluster
                    // that was there before stays allocated, as its entry still names it.
                    for (uint64_t k = 0; k < r; k++) {
                        qcow2_free_clusters(bs, off, s->cluster_size);
                    }
                }
                break;
            }
            // The copied flag stands for a refcount of exactly 1 and permits writing in place.
            // With a shared L2 table it must be left out, or a later write would also change what
            // the other users of the table see.
            l2[j] = GUINT64_TO_BE((uint64_t)off | (r == 1 ? QCOW_OFLAG_COPIED : 0));
            dirty = true;
        }
        if (ret >= 0 && dirty) {
            // The zeroes and the new references reach the disk before the
            // entries that name them.
            ret = bdrv_co_flush(bs->file->bs);
            if (ret >= 0) {
                s->refcounts_unsynced = false;
                // The target is itself an L2 table, so active and inactive L2 tables are exempt
                // from the overlap check here.
                ret = qcow2_pre_write_overlap_check(
                    bs, QCOW2_OL_ACTIVE_L2 | QCOW2_OL_INACTIVE_L2, (int64_t)l2_off,
                    s->cluster_size);
            }
            if (ret >= 0) {
                // Dropped before the write, so that the old contents cannot be served from the
                // cache afterwards.
                qcow2_cache_drop(&s->l2_cache, l2_off);
                ret = bdrv_co_pwrite(bs->file, (int64_t)l2_off, s->cluster_size, l2,
                                     BDRV_REQ_NONE);
            }
        }
        if (cb) {
            cb(bs, *visited + 1, total, opaque);
        }
    }
    yavo_vfree(l2);
    return ret;
}

// Works on the active L1 table in memory, then on that of each snapshot, read from disk. An L2
// table shared between them is met again, but by then it has no zero entries left and is not
// written a second time.
static int expand_zero_clusters(BlockDriverState *bs, Qcow2ProgressCB *cb, void *opaque)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // One unit of progress is one L1 entry, used or not.
    int64_t total = s->l1_size, visited = 0;
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        total += s->snapshots[i].l1_size;
    }
    // Tables are changed on disk below: nothing cached may stay.
    int ret = qcow2_write_caches(bs);
    if (ret < 0) {
        return ret;
    }
    qcow2_cache_clear(&s->l2_cache);
    ret = expand_zero_clusters_in_l1(bs, s->l1_table, s->l1_size, &visited, total, cb,
                                         opaque);
    qcow2_cache_clear(&s->l2_cache);
    for (uint32_t i = 0; ret >= 0 && i < s->nb_snapshots; i++) {
        Qcow2Snapshot *sn = &s->snapshots[i];
        Error *err = nullptr;
        ret = qcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size, 8, QCOW_MAX_L1_BYTES,
                                   "Snapshot L1 table", &err);
        if (ret < 0) {
            // This function has no Error to hand back, so the detail is reported here and the
            // caller gets just the code.
            error_report_err(err);
            break;
        }
        // At least 8 bytes are requested, because g_try_malloc returns null for a size of 0 and an
        // empty table would look like a lack of memory.
        uint64_t *l1 = (uint64_t *)g_try_malloc(MAX((size_t)sn->l1_size * 8, (size_t)8));
        if (!l1) {
            ret = -ENOMEM;
            break;
        }
        ret = bdrv_co_pread(bs->file, (int64_t)sn->l1_table_offset, (int64_t)sn->l1_size * 8, l1,
                            BDRV_REQ_NONE);
        if (ret >= 0) {
            for (uint32_t k = 0; k < sn->l1_size; k++) {
                // The tables on disk are big-endian, while expand_zero_clusters_in_l1 expects host
                // order, as in the active table.
                l1[k] = GUINT64_FROM_BE(l1[k]);
            }
            ret = expand_zero_clusters_in_l1(bs, l1, sn->l1_size, &visited, total, cb, opaque);
        }
        g_free(l1);
    }
    return ret;
}

// The checks that can refuse the downgrade come before the zero clusters are expanded, since that
// already changes tables in the file. The header gets version 2 last, when no zero flags are left;
// until then the file is still marked as version 3.
static int downgrade(BlockDriverState *bs, Qcow2ProgressCB *cb, void *opaque, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // A version 2 header has no field for the refcount width and implies 16 bits, which is order
    // 4, as 1 << 4 is 16.
    if (s->refcount_order != 4) {
        error_setg(errp, "compat=0.10 requires refcount_bits=16");
        return -ENOTSUP;
    }
    if (s->incompatible_features & QCOW2_INCOMPAT_DATA_FILE) {
        error_setg(errp, "Cannot downgrade an image with a data file");
        return -ENOTSUP;
    }
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        // Without the extra snapshot data a reader knows just a 32-bit VM state size, and takes
        // the disk size of a snapshot to be that of the image. Snapshots for which either would be
        // wrong are refused.
        if (s->snapshots[i].vm_state_size > UINT32_MAX || s->snapshots[i].disk_size != s->size) {
            error_setg(errp, "Internal snapshots prevent downgrade of image");
            return -ENOTSUP;
        }
    }
    // Version 2 has no place for them: they would be lost with their
    // clusters.
    bool persistent = s->nb_bitmaps != 0;
    for (BdrvDirtyBitmap *b = bdrv_dirty_bitmap_next(bs, nullptr); b;
         b = bdrv_dirty_bitmap_next(bs, b)) {
        persistent |= bdrv_dirty_bitmap_get_persistence(b);
    }
    if (persistent) {
        error_setg(errp, "Cannot downgrade an image with persistent bitmaps");
        return -ENOTSUP;
    }
    int ret = mark_clean(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to make the image clean");
        return ret;
    }
    // The dirty bit is gone after mark_clean, so a bit still set here stands for a feature that
    // version 2 cannot express.
    if (s->incompatible_features) {
        error_setg(errp, "Cannot downgrade an image with incompatible features 0x%llx set",
                   (unsigned long long)s->incompatible_features);
        return -ENOTSUP;
    }
    s->compatible_features = 0;
    s->autoclear_features = 0;
    ret = expand_zero_clusters(bs, cb, opaque);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to turn zero into data clusters");
        return ret;
    }
    s->qcow_version = 2;
    ret = qcow2_update_header(bs);
    if (ret < 0) {
        s->qcow_version = 3;
        error_setg_errno(errp, -ret, "Failed to update the image header");
        return ret;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The option set

typedef struct AmendPlan {
    // This and the refcount width start out with the image's present values, so an option that is
    // not given asks for no change.
    int new_version;
    int refcount_bits;
    bool lazy_refcounts;
    // Tells an option that was given from the preset value; without it the lazy refcounts step is
    // not run.
    bool lazy_given;
    // Zero means that no resize is wanted.
    int64_t new_size;
    const char *backing_file;
    const char *backing_format;
    bool update_encryption;
} AmendPlan;

// Arguments and result of one step. It lives on the stack of run_step, so the coroutine must be
// done with it before run_step returns.
typedef struct AmendCo {
    BlockDriverState *bs;
    const AmendPlan *plan;
    Qcow2AmendHelperCBInfo *info;
    int step;
    Error **errp;
    int ret;
} AmendCo;

enum { STEP_UPGRADE, STEP_REFCOUNT, STEP_HEADER, STEP_LAZY, STEP_DOWNGRADE };

// Holds the image lock for one whole step and lets it go between steps. Steps that report progress
// set current_operation first, because the callback tells operations apart by it alone.
static void amend_step_co(void *opaque)
{
    AmendCo *c = (AmendCo *)opaque;
    BlockDriverState *bs = c->bs;
    Qcow2State *s = (Qcow2State *)bs->opaque;
    const AmendPlan *p = c->plan;
    yavo_co_mutex_lock(&s->lock);
    switch (c->step) {
    case STEP_UPGRADE:
        c->info->current_operation = QCOW2_UPGRADING;
        c->ret = upgrade(bs, qcow2_amend_helper_cb, c->info, c->errp);
        break;
    case STEP_REFCOUNT:
        c->info->current_operation = QCOW2_CHANGING_REFCOUNT_ORDER;
        // Turns the width into its order by counting trailing zero bits: 16 gives 4 and 1 gives 0.
        // This works only for powers of two, which the option check ensures.
        c->ret = qcow2_change_refcount_order(bs, __builtin_ctz((unsigned)p->refcount_bits),
                                             qcow2_amend_helper_cb, c->info, c->errp);
        break;
    case STEP_HEADER:
        // Writes the header even when no option changes anything. This step reports no progress
        // and is not among the counted operations.
        c->ret = qcow2_update_header(bs);
        if (c->ret < 0) {
            error_setg_errno(c->errp, -c->ret, "Failed to update the image header");
        }
        break;
    case STEP_LAZY:
        if (p->lazy_refcounts) {
            s->compatible_features |= QCOW2_COMPAT_LAZY_REFCOUNTS;
            c->ret = qcow2_update_header(bs);
            if (c->ret < 0) {
                s->compatible_features &= ~(uint64_t)QCOW2_COMPAT_LAZY_REFCOUNTS;
                error_setg_errno(c->errp, -c->ret, "Failed to update the image header");
            } else {
                // Turned on only once the header in the file carries the feature, so that no
                // counts are held back before the file announces it.
                s->use_lazy_refcounts = true;
            }
        } else {
            // From here on counts are written at once.
            bool lazy = s->use_lazy_refcounts;
            s->use_lazy_refcounts = false;
            // The refcounts on disk must be complete before the feature bit is taken away below.
            c->ret = mark_clean(bs);
            if (c->ret < 0) {
                s->use_lazy_refcounts = lazy;
                error_setg_errno(c->errp, -c->ret, "Failed to make the image clean");
                // Leaves the switch and not the function, so the lock is still released.
                break;
            }
            s->compatible_features &= ~(uint64_t)QCOW2_COMPAT_LAZY_REFCOUNTS;
            c->ret = qcow2_update_header(bs);
            if (c->ret < 0) {
                s->compatible_features |= QCOW2_COMPAT_LAZY_REFCOUNTS;
                error_setg_errno(c->errp, -c->ret, "Failed to update the image header");
            }
        }
        break;
    case STEP_DOWNGRADE:
        c->info->current_operation = QCOW2_DOWNGRADING;
        c->ret = downgrade(bs, qcow2_amend_helper_cb, c->info, c->errp);
        break;
    }
    yavo_co_mutex_unlock(&s->lock);
}

static int run_step(BlockDriverState *bs, const AmendPlan *plan, Qcow2AmendHelperCBInfo *info,
                    int step, Error **errp)
{
    AmendCo c = {bs, plan, info, step, errp, 0};
    bool done;
    bdrv_run_co_in(bs, amend_step_co, &c, &done);
    return c.ret;
}

// Reads the whole option set before the first change. The upgrade then comes first, as wider
// refcounts and lazy refcounts need version 3, and the downgrade last, when such features have
// been removed. Going from 64-bit refcounts to compat=0.10 with refcount_bits=16, the width is
// changed under version 3, and the downgrade then finds the order 4 it insists on. Steps finished
// before a failure stay in the image.
int qcow2_amend_options(BlockDriverState *bs, YDict *opts, BlockDriverAmendStatusCB *status_cb,
                        void *cb_opaque, bool force, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    AmendPlan p;
    memset(&p, 0, sizeof(p));
    p.new_version = s->qcow_version;
    p.refcount_bits = s->refcount_bits;
    p.lazy_refcounts = (s->compatible_features & QCOW2_COMPAT_LAZY_REFCOUNTS) != 0;

    for (const YDictEntry *e = ydict_first(opts); e; e = ydict_next(opts, e)) {
        const char *key = ydict_entry_key(e);
        Error *local_err = nullptr;
        if (!strcmp(key, "compat")) {
            const char *v = block_opt_str(opts, key);
            if (v && (!strcmp(v, "0.10") || !strcmp(v, "v2"))) {
                p.new_version = 2;
            } else if (v && (!strcmp(v, "1.1") || !strcmp(v, "v3"))) {
                p.new_version = 3;
            } else {
                error_setg(errp, "Unknown compatibility level %s", v ? v : "");
                return -EINVAL;
            }
        } else if (!strcmp(key, "size")) {
            p.new_size = block_opt_int(opts, key, 0, &local_err);
        } else if (!strcmp(key, "backing_file")) {
            p.backing_file = block_opt_str(opts, key);
        } else if (!strcmp(key, "backing_fmt")) {
            p.backing_format = block_opt_str(opts, key);
        } else if (g_str_has_prefix(key, "encrypt.")) {
            // No encrypted image is ever opened in this build.
            error_setg(errp, "Can't amend encryption options - encryption not present");
            return -EINVAL;
        } else if (!strcmp(key, "lazy_refcounts")) {
            p.lazy_refcounts = block_opt_bool(opts, key, false, &local_err);
            p.lazy_given = true;
        } else if (!strcmp(key, "refcount_bits")) {
            int64_t v = block_opt_int(opts, key, 16, &local_err);
            // v & (v - 1) clears the lowest set bit, so only a power of two leaves 0: 16 & 15 is 0
            // and passes, 12 & 11 is 8 and is refused.
            if (!local_err && (v <= 0 || v > 64 || (v & (v - 1)))) {
                error_setg(errp, "Refcount width must be a power of two and may not exceed 64 "
                                 "bits");
                return -EINVAL;
            }
            p.refcount_bits = (int)v;
        } else if (!strcmp(key, "data_file")) {
            error_setg(errp, "data-file can only be set for images that use an external data "
                             "file");
            return -EINVAL;
        } else if (!strcmp(key, "data_file_raw")) {
            bool on = block_opt_bool(opts, key, false, &local_err);
            // Switching it off is accepted and changes nothing.
            if (!local_err && on) {
                error_setg(errp, "data-file-raw cannot be set on existing images");
                return -EINVAL;
            }
        } else {
            error_setg(errp, "Invalid parameter '%s'", key);
            return -EINVAL;
        }
        // One place for parse errors from all the typed getters above; the value they returned is
        // not used in that case.
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
    }
    if (p.new_size < 0 || p.new_size % 512) {
        error_setg(errp, "The new size must be a multiple of 512");
        return -EINVAL;
    }

    Qcow2AmendHelperCBInfo info;
    memset(&info, 0, sizeof(info));
    info.original_status_cb = status_cb;
    info.original_cb_opaque = cb_opaque;
    // Counts operations that report progress, each comparison adding 1 or 0: version 2 to 3
    // together with 16 to 64 bits gives 2. When the sum is 0 no step calls qcow2_amend_helper_cb,
    // whose assertion needs at least one.
    info.total_operations = (p.new_version != s->qcow_version) +
                            (p.refcount_bits != s->refcount_bits) + p.update_encryption;

    int ret;
    if (s->qcow_version < p.new_version) {
        ret = run_step(bs, &p, &info, STEP_UPGRADE, errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (p.refcount_bits != s->refcount_bits) {
        // The target version decides, not the present one: a version 3 image on its way to version
        // 2 is refused here too.
        if (p.refcount_bits != 16 && p.new_version < 3) {
            error_setg(errp, "Refcount widths other than 16 bits require compatibility level "
                             "1.1 or above (use compat=1.1 or greater)");
            return -EINVAL;
        }
        ret = run_step(bs, &p, &info, STEP_REFCOUNT, errp);
        if (ret < 0) {
            return ret;
        }
    }
    ret = run_step(bs, &p, &info, STEP_HEADER, errp);
    if (ret < 0) {
        return ret;
    }
    // Naming the backing file or format the image already has is accepted as no change.
    if ((p.backing_file && strcmp(p.backing_file, bs->backing_file)) ||
        (p.backing_format && strcmp(p.backing_format, bs->backing_format))) {
        error_setg(errp, "Cannot amend the backing file");
        error_append_hint(errp, "You can use 'yavo-img rebase' instead.\n");
        return -EINVAL;
    }
    // Taken from the state as the steps above have left it, so the step is skipped when the flag
    // already has the wanted value.
    bool lazy_now = (s->compatible_features & QCOW2_COMPAT_LAZY_REFCOUNTS) != 0;
    if (p.lazy_given && p.lazy_refcounts != lazy_now) {
        if (p.lazy_refcounts && p.new_version < 3) {
            error_setg(errp, "Lazy refcounts only supported with compatibility level 1.1 and "
                             "above (use compat=1.1 or greater)");
            return -EINVAL;
        }
        ret = run_step(bs, &p, &info, STEP_LAZY, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // Comes before the downgrade, which compares the disk size of each snapshot with the image
    // size in force at that time.
    if (p.new_size) {
        // A temporary backend that asks for the resize permission alone and shares all others, so
        // it does not itself shut out other users of the node. It is released on success and on
        // failure.
        BlockBackend *blk = blk_new(BLK_PERM_RESIZE, BLK_PERM_ALL);
        ret = blk_insert_bs(blk, bs, errp);
        if (ret < 0) {
            blk_unref(blk);
            return -EPERM;
        }
        ret = blk_truncate(blk, p.new_size, true, PREALLOC_MODE_OFF, errp);
        blk_unref(blk);
        if (ret < 0) {
            return ret;
        }
    }
    if (s->qcow_version > p.new_version) {
        ret = run_step(bs, &p, &info, STEP_DOWNGRADE, errp);
        if (ret < 0) {
            return ret;
        }
    }
    (void)force;
    return 0;
}
