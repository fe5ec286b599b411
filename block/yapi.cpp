// Information about backends and nodes for the machine protocol:
// "query-block", "query-named-block-nodes" and "query-blockstats".
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/accounting.h"
#include "block/activation.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/filename.h"
#include "block/drive.h"
#include "block/snapshot.h"
#include "block/throttle-groups.h"
#include "block/yapi.h"
#include "util/error.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"

// Turns the live state of backends, nodes and their children into newly allocated records for the
// machine protocol. The block queries walk backends or nodes, describe each through
// bdrv_block_device_info, and nest below it the image chain built by bdrv_query_image_info.
// Statistics take their own path, joining a backend's counters to a recursive tree of node
// records, and the graph view numbers objects by address. Records start zeroed, so an optional
// member that is never set reads as absent. The caller owns the result; a block query that fails
// frees what it has built and returns null.
template <typename L, typename V>
static void list_append(L ***tail, V *value)
{
    // The caller keeps a pointer to the slot where the next entry goes, and passes its address.
    // The entry is stored in that slot first, then the slot moves to the entry's own next pointer,
    // so appending needs no walk. Zeroed memory keeps the list terminated after each step.
    L *e = g_new0(L, 1);
    e->value = value;
    **tail = e;
    *tail = &e->next;
}

// Carries the node in and the result out of the coroutine callback, which takes a single pointer.
typedef struct AllocatedSize {
    BlockDriverState *bs;
    // A byte count, or a negative errno.
    int64_t ret;
} AllocatedSize;

// Host bytes the node's storage takes, from the first node down the
// "file" links that knows; -ENOTSUP when none does.
static int64_t node_allocated_size(BlockDriverState *bs)
{
    // Stops at the first driver that has the callback, at a node without a driver, or when the
    // "file" links run out. A format node without the callback thus reports the size of the file
    // node under it.
    while (bs && bs->drv && !bs->drv->bdrv_co_get_allocated_file_size) {
        bs = bs->file ? bs->file->bs : nullptr;
    }
    if (!bs || !bs->drv) {
        return -ENOTSUP;
    }
    AllocatedSize a = {bs, -ENOTSUP};
    bool done = false;
    // The callback works on a variable of this stack frame, and the result is read right after the
    // call, so the call must not return before the callback has finished.
    bdrv_run_co_in(bs,
        [](void *o) {
            AllocatedSize *a = (AllocatedSize *)o;
            a->ret = a->bs->drv->bdrv_co_get_allocated_file_size(a->bs);
        },
        &a, &done);
    return a.ret;
}

static const char *node_device_name(BlockDriverState *bs)
{
    return bdrv_get_device_or_node_name(bs);
}

// Returns 0 and a list in table order, null when there are no snapshots. On failure it returns the
// negative errno, sets errp and leaves *p_list alone. Callers use the code to tell "cannot have
// snapshots" from a real failure.
int bdrv_query_snapshot_info_list(BlockDriverState *bs, SnapshotInfoList **p_list,
                                  Error **errp)
{
    InternalSnapshotInfo *sn_tab = nullptr;
    int n = bdrv_snapshot_list(bs, &sn_tab);
    if (n < 0) {
        const char *dev = node_device_name(bs);
        switch (n) {
        case -ENOMEDIUM:
            error_setg(errp, "Device '%s' is not inserted", dev);
            break;
        case -ENOTSUP:
            error_setg(errp, "Device '%s' does not support internal snapshots", dev);
            break;
        default:
            // error_setg_errno wants a positive errno, hence the sign change.
            error_setg_errno(errp, -n, "Can't list snapshots of device '%s'", dev);
            break;
        }
        return n;
    }
    SnapshotInfoList *head = nullptr, **tail = &head;
    for (int i = 0; i < n; i++) {
        SnapshotInfo *info = g_new0(SnapshotInfo, 1);
        info->id = g_strdup(sn_tab[i].id_str);
        info->name = g_strdup(sn_tab[i].name);
        info->vm_state_size = (int64_t)sn_tab[i].vm_state_size;
        info->date_sec = sn_tab[i].date_sec;
        info->date_nsec = sn_tab[i].date_nsec;
        // Splits one nanosecond count into seconds and remainder: 2500000000 becomes 2 and
        // 500000000.
        info->vm_clock_sec = (int64_t)(sn_tab[i].vm_clock_nsec / 1000000000ULL);
        info->vm_clock_nsec = (int64_t)(sn_tab[i].vm_clock_nsec % 1000000000ULL);
        // All bits set marks a snapshot without an instruction count, so the member stays absent
        // rather than showing a huge number.
        if (sn_tab[i].icount != (uint64_t)-1) {
            info->has_icount = true;
            info->icount = (int64_t)sn_tab[i].icount;
        }
        list_append(&tail, info);
    }
    // The records hold their own copies of the strings, so the table is no longer needed.
    g_free(sn_tab);
    *p_list = head;
    return 0;
}

// The members of the image record that describe the node itself.
static bool node_info_fill(BlockDriverState *bs, ImageInfo *info, Error **errp)
{
    // A negative length is an errno and fails the whole record, unlike the optional details
    // further down.
    int64_t size = bdrv_getlength(bs);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "Can't get image size '%s'", bs->filename);
        return false;
    }
    // The name is brought up to date before it is copied into the record.
    bdrv_refresh_filename(bs);
    info->filename = g_strdup(bs->filename);
    info->format = g_strdup(bs->drv->format_name);
    info->virtual_size = size;
    int64_t allocated = node_allocated_size(bs);
    // An unknown size is no error: with -ENOTSUP the member is simply left out.
    if (allocated >= 0) {
        info->has_actual_size = true;
        info->actual_size = allocated;
    }
    BlockDriverInfo bdi = {};
    // A driver without this callback, or one whose callback fails, only loses the cluster size and
    // dirty flag.
    if (bs->drv->bdrv_get_info && bs->drv->bdrv_get_info(bs, &bdi) >= 0) {
        // A cluster size of 0 is left out, yet the dirty flag is still reported.
        if (bdi.cluster_size) {
            info->has_cluster_size = true;
            info->cluster_size = bdi.cluster_size;
        }
        info->has_dirty_flag = true;
        info->dirty_flag = bdi.is_dirty;
    }
    BlockLimitsInfo *limits = g_new0(BlockLimitsInfo, 1);
    limits->request_alignment = bs->bl.request_alignment;
    limits->max_iov = 1024;
    // A limit of 0 means none was set; it is reported as an alignment of 1, which permits any
    // address.
    limits->min_mem_alignment = bs->bl.min_mem_alignment ? bs->bl.min_mem_alignment : 1;
    limits->opt_mem_alignment = limits->min_mem_alignment;
    // A maximum of 0 leaves the member absent instead of claiming that nothing can be transferred.
    if (bs->bl.max_transfer) {
        limits->has_max_transfer = true;
        limits->max_transfer = (uint32_t)bs->bl.max_transfer;
    }
    info->limits = limits;
    // This is the name stored in the node, which is reported whether or not a backing node is
    // attached.
    if (bs->backing_file[0]) {
        info->backing_filename = g_strdup(bs->backing_file);
        // Resolved as the image would open it, relative to its own name.
        info->full_backing_filename = bdrv_get_full_backing_filename(bs, nullptr);
        if (bs->backing_format[0]) {
            info->backing_filename_format = g_strdup(bs->backing_format);
        }
    }
    SnapshotInfoList *snapshots = nullptr;
    Error *err = nullptr;
    // The error goes to a local first, because two of the failures below are dropped and must not
    // reach errp.
    int ret = bdrv_query_snapshot_info_list(bs, &snapshots, &err);
    if (ret == -ENOMEDIUM || ret == -ENOTSUP) {
        // No medium or no snapshot support is normal for many nodes, so the record just goes
        // without a list.
        error_free(err);
    } else if (ret < 0) {
        error_propagate(errp, err);
        return false;
    } else if (snapshots) {
        // Set only for a non-empty list: an image with no snapshots looks the same as one that
        // cannot have them.
        info->has_snapshots = true;
        info->snapshots = snapshots;
    }
    if (bs->drv->bdrv_get_specific_info) {
        err = nullptr;
        info->format_specific = bs->drv->bdrv_get_specific_info(bs, &err);
        // Failure is judged by the error, not by the pointer, so a driver may return null when it
        // has nothing to add.
        if (err) {
            error_propagate(errp, err);
            return false;
        }
    }
    return true;
}

// Describes a node and, unless flat, recurses into the filtered or backing node below it. For a
// top image over an implicit filter over a base, skipping filters gives two records and keeping
// them gives three. A failure at any depth frees the records above it and returns null, so no
// partial chain gets out.
ImageInfo *bdrv_query_image_info(BlockDriverState *bs, bool flat, bool skip_implicit_filters,
                                 Error **errp)
{
    ImageInfo *info = g_new0(ImageInfo, 1);
    if (!node_info_fill(bs, info, errp)) {
        // A failed fill may leave some members set, so the record is released with the generated
        // function rather than a plain free.
        yapi_free_ImageInfo(info);
        return nullptr;
    }
    if (!flat) {
        BdrvChild *c = bdrv_filter_or_cow_child(bs);
        BlockDriverState *below = c ? c->bs : nullptr;
        if (below && skip_implicit_filters) {
            below = bdrv_skip_implicit_filters(below);
        }
        // node_info_fill reads bs->drv unchecked, so a node without a driver ends the chain here.
        if (below && below->drv) {
            info->backing_image = bdrv_query_image_info(below, flat, skip_implicit_filters, errp);
            if (!info->backing_image) {
                yapi_free_ImageInfo(info);
                return nullptr;
            }
        }
    }
    return info;
}

// Builds the full record of one node. A null blk means the node is described on its own: no
// throttling limits, write cache shown as on, and implicit filters kept in the image chain.
BlockDeviceInfo *bdrv_block_device_info(BlockBackend *blk, BlockDriverState *bs, bool flat,
                                        Error **errp)
{
    // Checked before anything is allocated, since the code below reads the driver's name.
    if (!bs->drv) {
        error_setg(errp, "Block device %s is ejected", bs->node_name);
        return nullptr;
    }
    bdrv_refresh_filename(bs);
    BlockDeviceInfo *info = g_new0(BlockDeviceInfo, 1);
    info->file = g_strdup(bs->filename);
    info->ro = bs->read_only;
    info->drv = g_strdup(bs->drv->format_name);
    info->active = !bdrv_is_inactive(bs);
    info->encrypted = false;
    info->cache = g_new0(BlockdevCacheInfo, 1);
    // The write cache the guest sees is the backend's; nodes alone have one.
    info->cache->writeback = blk ? blk_enable_write_cache(blk) : true;
    info->cache->direct = (bs->open_flags & BDRV_O_NOCACHE) != 0;
    info->cache->no_flush = (bs->open_flags & BDRV_O_NO_FLUSH) != 0;
    info->node_name = g_strdup(bs->node_name);

    // The tail starts at the record's own member, so children are linked straight into it in the
    // node's order.
    BlockdevChildList **ctail = &info->children;
    for (BdrvChild *c = bs->children; c; c = c->next) {
        BlockdevChild *child = g_new0(BlockdevChild, 1);
        child->child = g_strdup(c->name);
        child->node_name = g_strdup(c->bs->node_name);
        list_append(&ctail, child);
    }
    if (bs->backing) {
        // This is the name of the node attached as backing, whereas the image record carries the
        // name stored in the image's node.
        info->backing_file = g_strdup(bs->backing->bs->filename);
    }
    if (bs->dirty_bitmaps) {
        info->has_dirty_bitmaps = true;
        info->dirty_bitmaps = bdrv_query_dirty_bitmaps(bs);
    }
    // The cast depends on both enumerations using the same numbers.
    info->detect_zeroes = (BlockdevDetectZeroesOptions)bs->detect_zeroes;

    ThrottleGroupMember *tgm = blk ? &blk_get_public(blk)->throttle_group_member : nullptr;
    // Without a throttle state the backend is in no group; the limits then stay 0 and the group
    // name null.
    if (tgm && tgm->throttle_state) {
        ThrottleConfig cfg;
        throttle_group_get_config(tgm, &cfg);
        LeakyBucket *b = cfg.buckets;
        info->bps = (int64_t)b[THROTTLE_BPS_TOTAL].avg;
        info->bps_rd = (int64_t)b[THROTTLE_BPS_READ].avg;
        info->bps_wr = (int64_t)b[THROTTLE_BPS_WRITE].avg;
        info->iops = (int64_t)b[THROTTLE_OPS_TOTAL].avg;
        info->iops_rd = (int64_t)b[THROTTLE_OPS_READ].avg;
        info->iops_wr = (int64_t)b[THROTTLE_OPS_WRITE].avg;
        // Each row ties a bucket to the four members that describe its burst, so one loop can fill
        // them. The pointers lead into info, which must outlive the table.
        struct {
            BucketType bucket;
            bool *has_max;
            int64_t *max;
            bool *has_len;
            int64_t *len;
        } const m[] = {
            {THROTTLE_BPS_TOTAL, &info->has_bps_max, &info->bps_max, &info->has_bps_max_length,
             &info->bps_max_length},
            {THROTTLE_BPS_READ, &info->has_bps_rd_max, &info->bps_rd_max,
             &info->has_bps_rd_max_length, &info->bps_rd_max_length},
            {THROTTLE_BPS_WRITE, &info->has_bps_wr_max, &info->bps_wr_max,
             &info->has_bps_wr_max_length, &info->bps_wr_max_length},
            {THROTTLE_OPS_TOTAL, &info->has_iops_max, &info->iops_max,
             &info->has_iops_max_length, &info->iops_max_length},
            {THROTTLE_OPS_READ, &info->has_iops_rd_max, &info->iops_rd_max,
             &info->has_iops_rd_max_length, &info->iops_rd_max_length},
            {THROTTLE_OPS_WRITE, &info->has_iops_wr_max, &info->iops_wr_max,
             &info->has_iops_wr_max_length, &info->iops_wr_max_length},
        };
        for (const auto &x : m) {
            // A maximum of 0 means no burst limit, and both members stay absent. With avg 100, max
            // 200 and burst_length 5 on the total byte bucket, bps is 100, bps_max 200 and
            // bps_max_length 5.
            if (b[x.bucket].max) {
                *x.has_max = *x.has_len = true;
                *x.max = (int64_t)b[x.bucket].max;
                *x.len = (int64_t)b[x.bucket].burst_length;
            }
        }
        // An operation size of 0 means none is configured.
        if (cfg.op_size) {
            info->has_iops_size = true;
            info->iops_size = (int64_t)cfg.op_size;
        }
        info->group = g_strdup(throttle_group_get_name(tgm));
    }
    info->write_threshold = (int64_t)bdrv_write_threshold_get(bs);

    // A backend's chain is shown as the user built it.
    info->image = bdrv_query_image_info(bs, flat, blk != nullptr, errp);
    // errp was already set by the image query, so only the record needs freeing.
    if (!info->image) {
        yapi_free_BlockDeviceInfo(info);
        return nullptr;
    }
    // Counts the images below the first one: top over middle over base gives 2. A flat query has
    // no nested images and so gives 0.
    for (ImageInfo *i = info->image; i->backing_image; i = i->backing_image) {
        info->backing_file_depth++;
    }
    return info;
}

// Backends users know: those with a name or a guest device.
static bool blk_is_listed(BlockBackend *blk)
{
    return *blk_name(blk) || blk_get_attached_dev(blk);
}

// The attached device's id or path, for the "ydev" members; null when
// there is none.
static char *blk_ydev(BlockBackend *blk)
{
    // The id comes back as an allocated string that is empty when nothing is attached, so it must
    // be freed even when null is returned.
    char *id = blk_get_attached_dev_id(blk);
    if (!*id) {
        g_free(id);
        return nullptr;
    }
    return id;
}

// An absent flat argument counts as false. Backends without a medium are still listed, only
// without the "inserted" member.
BlockInfoList *ymp_query_block(bool has_flat, bool flat, Error **errp)
{
    BlockInfoList *head = nullptr, **tail = &head;
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        if (!blk_is_listed(blk)) {
            continue;
        }
        BlockInfo *info = g_new0(BlockInfo, 1);
        info->device = g_strdup(blk_name(blk));
        info->type = g_strdup("unknown");
        info->ydev = blk_ydev(blk);
        info->locked = blk_dev_is_medium_locked(blk);
        info->removable = blk_dev_has_removable_media(blk);
        // Whether the tray is open makes sense only for devices that have one.
        if (blk_dev_has_tray(blk)) {
            info->has_tray_open = true;
            info->tray_open = blk_dev_is_tray_open(blk);
        }
        if (blk_iostatus_is_enabled(blk)) {
            info->has_io_status = true;
            info->io_status = (BlockDeviceIoStatus)blk_iostatus(blk);
        }
        // Filters the program inserted by itself are passed over, so users see the node they
        // configured.
        BlockDriverState *bs = bdrv_skip_implicit_filters(blk_bs(blk));
        if (bs && bs->drv) {
            info->inserted = bdrv_block_device_info(blk, bs, has_flat && flat, errp);
            if (!info->inserted) {
                yapi_free_BlockInfo(info);
                // The current entry is not linked into the list yet, so it and the list are freed
                // separately.
                yapi_free_BlockInfoList(head);
                return nullptr;
            }
        }
        list_append(&tail, info);
    }
    return head;
}

// Lists nodes whether or not a backend uses them. One node that cannot be described ends the
// query, and the entries gathered so far are freed.
BlockDeviceInfoList *ymp_query_named_block_nodes(bool has_flat, bool flat, Error **errp)
{
    BlockDeviceInfoList *head = nullptr, **tail = &head;
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        BlockDeviceInfo *info = bdrv_block_device_info(nullptr, bs, has_flat && flat, errp);
        if (!info) {
            yapi_free_BlockDeviceInfoList(head);
            return nullptr;
        }
        list_append(&tail, info);
    }
    return head;
}

// ---------------------------------------------------------------------------
// Statistics

static BlockLatencyHistogramInfo *histogram_info(const BlockLatencyHistogram *hist)
{
    // No bins means no histogram is configured; the null result leaves the member absent.
    if (!hist->bins) {
        return nullptr;
    }
    BlockLatencyHistogramInfo *info = g_new0(BlockLatencyHistogramInfo, 1);
    uint64List **bt = &info->boundaries;
    // Boundaries separate neighbouring bins, so there is one fewer: three bins have two
    // boundaries.
    for (int i = 0; i < hist->nbins - 1; i++) {
        uint64List *e = g_new0(uint64List, 1);
        e->value = hist->boundaries[i];
        *bt = e;
        bt = &e->next;
    }
    uint64List **nt = &info->bins;
    for (int i = 0; i < hist->nbins; i++) {
        uint64List *e = g_new0(uint64List, 1);
        e->value = hist->bins[i];
        *nt = e;
        nt = &e->next;
    }
    return info;
}

static void backend_stats_fill(BlockBackend *blk, BlockDeviceStats *ds)
{
    BlockAcctStats *stats = blk_get_stats(blk);
    // Held until the histograms are copied, so the numbers in one reply belong together and the
    // bins cannot change while they are read.
    yavo_mutex_lock(&stats->lock);
    ds->rd_bytes = (int64_t)stats->nr_bytes[BLOCK_ACCT_READ];
    ds->wr_bytes = (int64_t)stats->nr_bytes[BLOCK_ACCT_WRITE];
    ds->zone_append_bytes = (int64_t)stats->nr_bytes[BLOCK_ACCT_ZONE_APPEND];
    ds->unmap_bytes = (int64_t)stats->nr_bytes[BLOCK_ACCT_UNMAP];
    ds->rd_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_READ];
    ds->wr_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_WRITE];
    ds->zone_append_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_ZONE_APPEND];
    ds->flush_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_FLUSH];
    ds->unmap_operations = (int64_t)stats->nr_ops[BLOCK_ACCT_UNMAP];
    ds->failed_rd_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_READ];
    ds->failed_wr_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_WRITE];
    ds->failed_zone_append_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_ZONE_APPEND];
    ds->failed_flush_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_FLUSH];
    ds->failed_unmap_operations = (int64_t)stats->failed_ops[BLOCK_ACCT_UNMAP];
    ds->invalid_rd_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_READ];
    ds->invalid_wr_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_WRITE];
    ds->invalid_zone_append_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_ZONE_APPEND];
    ds->invalid_flush_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_FLUSH];
    ds->invalid_unmap_operations = (int64_t)stats->invalid_ops[BLOCK_ACCT_UNMAP];
    ds->rd_merged = (int64_t)stats->merged[BLOCK_ACCT_READ];
    ds->wr_merged = (int64_t)stats->merged[BLOCK_ACCT_WRITE];
    ds->zone_append_merged = (int64_t)stats->merged[BLOCK_ACCT_ZONE_APPEND];
    ds->unmap_merged = (int64_t)stats->merged[BLOCK_ACCT_UNMAP];
    ds->rd_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_READ];
    ds->wr_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_WRITE];
    ds->zone_append_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_ZONE_APPEND];
    ds->flush_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_FLUSH];
    ds->unmap_total_time_ns = (int64_t)stats->total_time_ns[BLOCK_ACCT_UNMAP];
    // A last access time of 0 means there is no access to measure from, so no idle time is given.
    ds->has_idle_time_ns = stats->last_access_time_ns > 0;
    if (ds->has_idle_time_ns) {
        ds->idle_time_ns = block_acct_idle_time_ns(stats);
    }
    ds->account_invalid = stats->account_invalid;
    ds->account_failed = stats->account_failed;

    // Intervals are kept newest first; prepending puts them in the order
    // in which they were added.
    for (BlockAcctTimedStats *ts = block_acct_interval_next(stats, nullptr); ts;
         ts = block_acct_interval_next(stats, ts)) {
        BlockDeviceTimedStats *t = g_new0(BlockDeviceTimedStats, 1);
        TimedAverage *rd = &ts->latency[BLOCK_ACCT_READ];
        TimedAverage *wr = &ts->latency[BLOCK_ACCT_WRITE];
        TimedAverage *za = &ts->latency[BLOCK_ACCT_ZONE_APPEND];
        TimedAverage *fl = &ts->latency[BLOCK_ACCT_FLUSH];
        t->interval_length = ts->interval_length;
        t->min_rd_latency_ns = (int64_t)timed_average_min(rd);
        t->max_rd_latency_ns = (int64_t)timed_average_max(rd);
        t->avg_rd_latency_ns = (int64_t)timed_average_avg(rd);
        t->min_wr_latency_ns = (int64_t)timed_average_min(wr);
        t->max_wr_latency_ns = (int64_t)timed_average_max(wr);
        t->avg_wr_latency_ns = (int64_t)timed_average_avg(wr);
        t->min_zone_append_latency_ns = (int64_t)timed_average_min(za);
        t->max_zone_append_latency_ns = (int64_t)timed_average_max(za);
        t->avg_zone_append_latency_ns = (int64_t)timed_average_avg(za);
        t->min_flush_latency_ns = (int64_t)timed_average_min(fl);
        t->max_flush_latency_ns = (int64_t)timed_average_max(fl);
        t->avg_flush_latency_ns = (int64_t)timed_average_avg(fl);
        t->avg_rd_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_READ);
        t->avg_wr_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_WRITE);
        t->avg_zone_append_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_ZONE_APPEND);
        // With intervals of 10 and then 60 seconds added, the walk meets 60 first; putting each
        // entry at the front leaves 10, 60.
        BlockDeviceTimedStatsList *e = g_new0(BlockDeviceTimedStatsList, 1);
        e->value = t;
        e->next = ds->timed_stats;
        ds->timed_stats = e;
    }
    ds->rd_latency_histogram = histogram_info(&stats->latency_histogram[BLOCK_ACCT_READ]);
    ds->wr_latency_histogram = histogram_info(&stats->latency_histogram[BLOCK_ACCT_WRITE]);
    ds->zone_append_latency_histogram =
        histogram_info(&stats->latency_histogram[BLOCK_ACCT_ZONE_APPEND]);
    ds->flush_latency_histogram = histogram_info(&stats->latency_histogram[BLOCK_ACCT_FLUSH]);
    yavo_mutex_unlock(&stats->lock);
}

// The child whose statistics are a node's "parent" entry: the primary
// child when it carries (filtered) data, else the only data child.
static BlockDriverState *stats_data_child(BlockDriverState *bs)
{
    // Remembers the latest data child, and is used only if the count shows there was exactly one.
    BdrvChild *only = nullptr;
    int n = 0;
    for (BdrvChild *c = bs->children; c; c = c->next) {
        // Being primary is not enough: a primary child that holds only metadata is passed over.
        if ((c->role & BDRV_CHILD_PRIMARY) && (c->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED))) {
            return c->bs;
        }
        if (c->role & BDRV_CHILD_DATA) {
            only = c;
            n++;
        }
    }
    // With several data children and no primary one, no single child can stand for the node, so
    // there is no entry.
    return n == 1 ? only->bs : nullptr;
}

// Builds a node's record and recurses through its data child into "parent". With blk_level it also
// skips implicit filters and follows the filter or backing child into "backing". The inner stats
// record is always allocated, so callers may fill it without a check.
static BlockStats *bdrv_query_bds_stats(BlockDriverState *bs, bool blk_level)
{
    BlockStats *s = g_new0(BlockStats, 1);
    s->stats = g_new0(BlockDeviceStats, 1);
    // A backend without a node still gets an empty record, ready for its own counters.
    if (!bs) {
        return s;
    }
    if (blk_level) {
        bs = bdrv_skip_implicit_filters(bs);
    }
    if (bs->node_name[0]) {
        s->node_name = g_strdup(bs->node_name);
    }
    // Requests may update this value meanwhile. Relaxed order is enough because it is read alone,
    // without relying on other fields.
    s->stats->wr_highest_offset = (int64_t)__atomic_load_n(&bs->wr_highest_offset, __ATOMIC_RELAXED);
    BlockDriverState *data = stats_data_child(bs);
    if (data) {
        s->parent = bdrv_query_bds_stats(data, blk_level);
    }
    if (blk_level) {
        BdrvChild *cow = bdrv_filter_or_cow_child(bs);
        if (cow) {
            s->backing = bdrv_query_bds_stats(cow->bs, blk_level);
        }
    }
    return s;
}

// Has two views. By node, entries carry names, offsets and data children, while the request
// counters stay 0 because they belong to backends. By backend, the default, the counters are
// filled in and backing chains followed.
BlockStatsList *ymp_query_blockstats(bool has_query_nodes, bool query_nodes, Error **)
{
    BlockStatsList *head = nullptr, **tail = &head;
    if (has_query_nodes && query_nodes) {
        for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
            list_append(&tail, bdrv_query_bds_stats(bs, false));
        }
        return head;
    }
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        if (!blk_is_listed(blk)) {
            continue;
        }
        BlockStats *s = bdrv_query_bds_stats(blk_bs(blk), true);
        s->device = g_strdup(blk_name(blk));
        s->ydev = blk_ydev(blk);
        // Adds the backend's counters to the top record only, and leaves the write offset already
        // stored there untouched.
        backend_stats_fill(blk, s->stats);
        list_append(&tail, s);
    }
    return head;
}

// ---------------------------------------------------------------------------
// The graph view: backends, then nodes, each with edges to its children.
// Ids count from 1 in order of first appearance; entries and edges are put
// at the front of their lists.

typedef struct GraphBuilder {
    XDbgBlockGraph *graph;
    GHashTable *ids;  // object -> id
    // Holds the last id given out, since graph_id increments it before use.
    uint64_t next_id;
} GraphBuilder;

// Returns an object's id, assigning one at first sight. For a backend with a root node followed by
// an empty backend, the ids are 1, 2 and 3: the root edge numbers the node before its own entry is
// made.
static uint64_t graph_id(GraphBuilder *gb, const void *obj)
{
    gpointer v = g_hash_table_lookup(gb->ids, obj);
    // Ids start at 1, so a null lookup can only mean that the object is new.
    if (v) {
        return (uint64_t)GPOINTER_TO_SIZE(v);
    }
    uint64_t id = ++gb->next_id;
    g_hash_table_insert(gb->ids, (gpointer)obj, GSIZE_TO_POINTER(id));
    return id;
}

// Must run once per object, as it adds an entry without looking for an existing one; only the id
// is shared with the edges.
static void graph_add_node(GraphBuilder *gb, const void *obj, XDbgBlockGraphNodeType type,
                           const char *name)
{
    XDbgBlockGraphNode *n = g_new0(XDbgBlockGraphNode, 1);
    n->id = graph_id(gb, obj);
    n->type = type;
    n->name = g_strdup(name);
    XDbgBlockGraphNodeList *e = g_new0(XDbgBlockGraphNodeList, 1);
    e->value = n;
    e->next = gb->graph->nodes;
    gb->graph->nodes = e;
}

// Turns a permission mask into a list in rising bit order: a mask of 5 gives the permissions
// numbered 0 and 2. An empty mask gives null.
static BlockPermissionList *perm_list(uint64_t perm)
{
    BlockPermissionList *head = nullptr, **tail = &head;
    for (int i = 0; i < BLOCK_PERMISSION__MAX; i++) {
        // The constant is 64 bits wide to match the mask, so the shift also works for bits above
        // 31.
        if (perm & (UINT64_C(1) << i)) {
            BlockPermissionList *e = g_new0(BlockPermissionList, 1);
            e->value = (BlockPermission)i;
            *tail = e;
            tail = &e->next;
        }
    }
    return head;
}

static void graph_add_edge(GraphBuilder *gb, const void *parent, BlockDriverState *child,
                           const char *name, uint64_t perm, uint64_t shared_perm)
{
    XDbgBlockGraphEdge *edge = g_new0(XDbgBlockGraphEdge, 1);
    // The parent is looked up first, so a new parent would get the lower id; the child may get its
    // id here, before its node entry exists.
    edge->parent = graph_id(gb, parent);
    edge->child = graph_id(gb, child);
    edge->name = g_strdup(name);
    edge->perm = perm_list(perm);
    edge->shared_perm = perm_list(shared_perm);
    XDbgBlockGraphEdgeList *e = g_new0(XDbgBlockGraphEdgeList, 1);
    e->value = edge;
    e->next = gb->graph->edges;
    gb->graph->edges = e;
}

XDbgBlockGraph *ymp_x_debug_query_block_graph(Error **)
{
    // Null hash and compare functions make the table use the pointers themselves, so two objects
    // count as the same only if their addresses match.
    GraphBuilder gb = {g_new0(XDbgBlockGraph, 1), g_hash_table_new(nullptr, nullptr), 0};
    // Unlike query-block, this also shows backends that have neither a name nor a device.
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        graph_add_node(&gb, blk, X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_BACKEND, blk_name(blk));
        // An empty backend appears as a node without edges.
        if (blk_bs(blk)) {
            uint64_t perm, shared;
            blk_get_perm(blk, &perm, &shared);
            graph_add_edge(&gb, blk, blk_bs(blk), "root", perm, shared);
        }
    }
    // Nodes already numbered through an edge keep that id, which is how edges and entries match
    // up.
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        graph_add_node(&gb, bs, X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_DRIVER, bs->node_name);
        for (BdrvChild *c = bs->children; c; c = c->next) {
            graph_add_edge(&gb, bs, c->bs, c->name, c->perm, c->shared_perm);
        }
    }
    // The table owns neither the objects nor the ids, and the graph refers to objects by number
    // only, so it can go before the graph is returned.
    g_hash_table_destroy(gb.ids);
    return gb.graph;
}
