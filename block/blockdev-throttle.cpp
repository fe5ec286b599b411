// "block_set_io_throttle" and "block-latency-histogram-set": I/O limits
// and latency histograms of a drive's backend.
#include <glib.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/blockdev-cmds.h"
#include "block/drive.h"
#include "block/throttle-groups.h"
#include "util/error.h"
#include "yapi/yapi-commands-block.h"
#include "yapi/yapi-types-block-core.h"

// Sets the I/O limits of a drive's backend and the boundaries of its latency histograms. For
// limits, the request is copied into a local ThrottleConfig, averages first and then the optional
// bursts, and the result is checked before the backend is touched. Depending on the config and on
// whether the backend is throttled already, it then joins a throttle group, moves to another,
// takes the new limits or has throttling switched off. Histograms go straight into the backend's
// accounting data, one I/O kind after the other.
void ymp_block_set_io_throttle(BlockIOThrottle *arg, Error **errp)
{
    BlockBackend *blk = blockdev_get_blk(arg->device, arg->id, errp);
    if (!blk) {
        return;
    }
    if (!blk_bs(blk)) {
        error_setg(errp, "Device has no medium");
        return;
    }

    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_BPS_TOTAL].avg = (uint64_t)arg->bps;
    cfg.buckets[THROTTLE_BPS_READ].avg = (uint64_t)arg->bps_rd;
    cfg.buckets[THROTTLE_BPS_WRITE].avg = (uint64_t)arg->bps_wr;
    cfg.buckets[THROTTLE_OPS_TOTAL].avg = (uint64_t)arg->iops;
    cfg.buckets[THROTTLE_OPS_READ].avg = (uint64_t)arg->iops_rd;
    cfg.buckets[THROTTLE_OPS_WRITE].avg = (uint64_t)arg->iops_wr;

    struct Opt {
        bool has;
        int64_t value;
        BucketType bucket;
        // Tells whether the value is how long a burst may last or how high it may go.
        bool length;
    };
    const Opt opts[] = {
        {arg->has_bps_max, arg->bps_max, THROTTLE_BPS_TOTAL, false},
        {arg->has_bps_rd_max, arg->bps_rd_max, THROTTLE_BPS_READ, false},
        {arg->has_bps_wr_max, arg->bps_wr_max, THROTTLE_BPS_WRITE, false},
        {arg->has_iops_max, arg->iops_max, THROTTLE_OPS_TOTAL, false},
        {arg->has_iops_rd_max, arg->iops_rd_max, THROTTLE_OPS_READ, false},
        {arg->has_iops_wr_max, arg->iops_wr_max, THROTTLE_OPS_WRITE, false},
        {arg->has_bps_max_length, arg->bps_max_length, THROTTLE_BPS_TOTAL, true},
        {arg->has_bps_rd_max_length, arg->bps_rd_max_length, THROTTLE_BPS_READ, true},
        {arg->has_bps_wr_max_length, arg->bps_wr_max_length, THROTTLE_BPS_WRITE, true},
        {arg->has_iops_max_length, arg->iops_max_length, THROTTLE_OPS_TOTAL, true},
        {arg->has_iops_rd_max_length, arg->iops_rd_max_length, THROTTLE_OPS_READ, true},
        {arg->has_iops_wr_max_length, arg->iops_wr_max_length, THROTTLE_OPS_WRITE, true},
    };
    for (const Opt &o : opts) {
        // An option left out keeps the default from throttle_config_init.
        if (!o.has) {
            continue;
        }
        if (o.length) {
            cfg.buckets[o.bucket].burst_length = (uint64_t)o.value;
        } else {
            cfg.buckets[o.bucket].max = (uint64_t)o.value;
        }
    }
    if (arg->has_iops_size) {
        cfg.op_size = (uint64_t)arg->iops_size;
    }
    // The backend is unchanged so far, so an invalid config leaves the old limits in force.
    if (!throttle_is_valid(&cfg, errp)) {
        return;
    }

    ThrottleGroupMember *tgm = &blk_get_public(blk)->throttle_group_member;
    if (throttle_enabled(&cfg)) {
        if (!tgm->throttle_state) {
            // Without a group name, the group is called after the device, or else after the id.
            blk_io_limits_enable(blk, arg->group ? arg->group
                                                 : arg->device ? arg->device : arg->id);
        } else if (arg->group) {
            // With iops=100 and no group, a throttled backend stays in its group and only its
            // limits change.
            blk_io_limits_update_group(blk, arg->group);
        }
        // Comes after the group is settled, so that the limits reach the group the backend is now
        // in.
        blk_set_io_limits(blk, &cfg);
    } else if (tgm->throttle_state) {
        // The config holds no limit, so throttling goes off.
        blk_io_limits_disable(blk);
    }
}

// Latency histograms of a backend: none of the lists clears them all;
// otherwise each kind takes its own list, or the common one.
void ymp_block_latency_histogram_set(const char *id, bool has_boundaries, uint64List *boundaries,
                                     bool has_boundaries_read, uint64List *boundaries_read,
                                     bool has_boundaries_write, uint64List *boundaries_write,
                                     bool has_boundaries_zap, uint64List *boundaries_zap,
                                     bool has_boundaries_flush, uint64List *boundaries_flush,
                                     Error **errp)
{
    BlockBackend *blk = blockdev_get_blk(nullptr, id, errp);
    if (!blk) {
        return;
    }
    BlockAcctStats *stats = blk_get_stats(blk);
    if (!has_boundaries && !has_boundaries_read && !has_boundaries_write && !has_boundaries_zap &&
        !has_boundaries_flush) {
        block_latency_histograms_clear(stats);
        return;
    }
    const struct {
        bool has;
        uint64List *list;
        BlockAcctType type;
        const char *msg;
    } kinds[] = {
        {has_boundaries_read, boundaries_read, BLOCK_ACCT_READ,
         "Device '%s' set read boundaries fail"},
        {has_boundaries_write, boundaries_write, BLOCK_ACCT_WRITE,
         "Device '%s' set write boundaries fail"},
        {has_boundaries_zap, boundaries_zap, BLOCK_ACCT_ZONE_APPEND,
         "Device '%s' set append write boundaries fail"},
        {has_boundaries_flush, boundaries_flush, BLOCK_ACCT_FLUSH,
         "Device '%s' set flush boundaries fail"},
    };
    for (const auto &k : kinds) {
        // With only the read list given, write, zap and flush are skipped; with the common list
        // and a write list, write takes its own and the other three take the common one.
        if (!has_boundaries && !k.has) {
            continue;
        }
        // The first failure ends the loop; kinds set in earlier rounds keep their new boundaries.
        if (block_latency_histogram_set(stats, k.type, k.has ? k.list : boundaries) < 0) {
            error_setg(errp, k.msg, id);
            return;
        }
    }
}
