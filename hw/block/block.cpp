// Block sizes, backend options, geometry check and whole-backend reads of
// the configuration disk front ends share.

#include "hw/block/block.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "hw/core/ydev.h"
#include "migration/cpr.h"
#include "util/error.h"
#include "yom/object.h"

// Settles and checks what a disk front end was configured with, and reads a whole backend into
// memory. The first three functions work on a shared BlockDevConf: values left unset are filled in
// place from the backend or a fallback, and most are then checked, so callers find the final
// values in the structure. The last one takes a backend and a buffer directly. Each returns false
// with errp set on refusal, and fields already filled in by then stay changed.
bool blkconf_blocksizes(BlockDevConf *conf, Error **errp)
{
    BlockBackend *blk = conf->blk;
    BlockSizes sizes = {0, 0};
    BlockDriverState *bs = NULL;
    bool use_limits = false;

    if (blk && conf->backend_defaults != ON_OFF_AUTO_OFF_) {
        // A failed probe may leave one size filled, so both are cleared and the 512-byte fallbacks
        // apply.
        if (blk_probe_blocksizes(blk, &sizes) < 0) {
            sizes.phys = sizes.log = 0;
        }
        // Probed sizes are used unless backend defaults are off, but the node's limits only when
        // they are explicitly on.
        if (conf->backend_defaults == ON_OFF_AUTO_ON_) {
            bs = blk_bs(blk);
            use_limits = bs != NULL;
        }
    }
    if (!conf->physical_block_size) {
        conf->physical_block_size = sizes.phys ? sizes.phys : 512;
    }
    if (!conf->logical_block_size) {
        conf->logical_block_size = sizes.log ? sizes.log : 512;
    }
    if (use_limits) {
        // The block layer keeps no optimal transfer length nor discard
        // alignment: the request alignment is all a node tells us.
        if (conf->discard_granularity == BLKCONF_DISCARD_UNSET && bs->bl.request_alignment != 1) {
            conf->discard_granularity = bs->bl.request_alignment;
        }
    }

    // Never zero here, because an unset size was replaced above, so the divisions below are
    // defined.
    uint32_t lbs = conf->logical_block_size;
    if (lbs > conf->physical_block_size) {
        error_setg(errp, "logical_block_size > physical_block_size not supported");
        return false;
    }
    if (conf->min_io_size % lbs) {
        error_setg(errp, "min_io_size must be a multiple of logical_block_size");
        return false;
    }
    // With 512-byte logical blocks the largest accepted value is 65535 * 512 = 33553920 bytes.
    if (conf->min_io_size / lbs > 65535) {
        error_setg(errp, "min_io_size must not exceed %u logical blocks", 65535u);
        return false;
    }
    if (conf->opt_io_size % lbs) {
        error_setg(errp, "opt_io_size must be a multiple of logical_block_size");
        return false;
    }
    if (conf->discard_granularity != BLKCONF_DISCARD_UNSET && conf->discard_granularity % lbs) {
        error_setg(errp, "discard_granularity must be a multiple of logical_block_size");
        return false;
    }
    return true;
}

// Permissions come first, so a refused claim leaves the cache and error settings untouched. A
// failure in the accounting setup at the end does not undo the earlier steps.
bool blkconf_apply_backend_options(BlockDevConf *conf, bool readonly, bool resizable,
                                   Error **errp)
{
    BlockBackend *blk = conf->blk;
    uint64_t perm = BLK_PERM_CONSISTENT_READ;
    uint64_t shared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED;

    if (!readonly) {
        perm |= BLK_PERM_WRITE;
    }
    if (resizable) {
        shared |= BLK_PERM_RESIZE;
    }
    // Lets other users of the same node write to it while this device holds it.
    if (conf->share_rw) {
        shared |= BLK_PERM_WRITE;
    }
    if (blk_set_perm(blk, perm, shared, errp) < 0) {
        return false;
    }
    // The auto setting matches neither branch and keeps the backend's current cache mode.
    if (conf->wce == ON_OFF_AUTO_ON_) {
        blk_set_enable_write_cache(blk, true);
    } else if (conf->wce == ON_OFF_AUTO_OFF_) {
        blk_set_enable_write_cache(blk, false);
    }
    // Auto is replaced by the backend's own policy and stored in conf, so the call below passes
    // concrete actions.
    if (conf->rerror == BLKCONF_ON_ERROR_AUTO) {
        conf->rerror = blk_get_on_error(blk, true);
    }
    if (conf->werror == BLKCONF_ON_ERROR_AUTO) {
        conf->werror = blk_get_on_error(blk, false);
    }
    blk_set_on_error(blk, conf->rerror, conf->werror);
    return block_acct_setup(blk_get_stats(blk), conf->account_invalid, conf->account_failed,
                            conf->stats_intervals, conf->num_stats_intervals, errp);
}

bool blkconf_geometry(BlockDevConf *conf, int *ptrans, unsigned cyls_max, unsigned heads_max,
                      unsigned secs_max, Error **errp)
{
    // Guessing happens only if all three are zero. A partial geometry such as cyls=100 with
    // heads=0 is kept and refused below by the heads check.
    if (!conf->cyls && !conf->heads && !conf->secs) {
        hd_geometry_guess(conf->blk, &conf->cyls, &conf->heads, &conf->secs, ptrans);
    } else if (ptrans && *ptrans == BLKCONF_TRANS_AUTO) {
        *ptrans = hd_bios_chs_auto_trans(conf->cyls, conf->heads, conf->secs);
    }
    // All three can still be zero if the guess found nothing, and that is accepted without range
    // checks.
    if (conf->cyls || conf->heads || conf->secs) {
        if (conf->cyls < 1 || conf->cyls > cyls_max) {
            error_setg(errp, "cyls must be between 1 and %u", cyls_max);
            return false;
        }
        if (conf->heads < 1 || conf->heads > heads_max) {
            error_setg(errp, "heads must be between 1 and %u", heads_max);
            return false;
        }
        if (conf->secs < 1 || conf->secs > secs_max) {
            error_setg(errp, "secs must be between 1 and %u", secs_max);
            return false;
        }
    }
    return true;
}

// Ranges the block layer reports as zero are skipped, not written, so the caller's buffer must
// already hold zeros there.
bool blk_check_size_and_read_all(BlockBackend *blk, DeviceState *dev, void *buf, uint64_t size,
                                 Error **errp)
{
    if (cpr_is_incoming()) {
        // The buffer was preserved across the restart.
        return true;
    }
    int64_t len = blk_getlength(blk);
    if (len < 0) {
        error_setg_errno(errp, (int)-len, "can't get size of %s block backend", blk_name(blk));
        return false;
    }
    // The match must be exact: a larger backend is refused just like a smaller one.
    if ((uint64_t)len != size) {
        g_autofree char *human = ydev_get_human_name(dev);
        const char *type = object_get_typename((Object *)dev);
        error_setg(errp, "%s device '%s' requires %llu bytes, %s block backend provides %llu bytes",
                   type, human, (unsigned long long)size, blk_name(blk),
                   (unsigned long long)len);
        return false;
    }

    BlockDriverState *bs = blk_bs(blk);
    uint64_t off = 0;
    while (off < size) {
        // Caps one query below 2 GiB at a multiple of 512. For 3221225472 bytes the first chunk is
        // at most 2147483136, leaving at least 1073742336 for later rounds.
        int64_t chunk = (int64_t)MIN(size - off, (uint64_t)0x7FFFFE00);
        int64_t pnum = 0;
        int ret = bs ? bdrv_block_status(bs, (int64_t)off, chunk, &pnum, NULL, NULL) : -ENOMEDIUM;
        // No progress counts as an I/O error, since adding a zero pnum to off would repeat this
        // loop forever.
        if (ret >= 0 && pnum <= 0) {
            ret = -EIO;
        }
        if (ret >= 0 && !(ret & BDRV_BLOCK_ZERO)) {
            ret = blk_pread(blk, (int64_t)off, pnum, (uint8_t *)buf + off);
        }
        if (ret < 0) {
            g_autofree char *human = ydev_get_human_name(dev);
            const char *type = object_get_typename((Object *)dev);
            error_setg_errno(errp, -ret, "can't read %s block backend for %s device '%s'",
                             blk_name(blk), type, human);
            return false;
        }
        // Advances by the length the status call reported, which may be shorter than the chunk
        // asked for.
        off += (uint64_t)pnum;
    }
    return true;
}
