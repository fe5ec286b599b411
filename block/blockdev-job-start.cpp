// The commands that start the stream, commit and mirror jobs: argument
// checks, node lookups and defaults, then the job's own start.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/backing-chain.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/commit.h"
#include "block/drive.h"
#include "block/filename.h"
#include "block/img-create.h"
#include "block/mirror.h"
#include "block/node-context.h"
#include "block/stream.h"
#include "util/error.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"

static int job_flags(bool has_auto_finalize, bool auto_finalize, bool has_auto_dismiss, bool auto_dismiss)
{
    int flags = JOB_DEFAULT;
    if (has_auto_finalize && !auto_finalize) {
        flags |= JOB_FLAG_MANUAL_FINALIZE;
    }
    if (has_auto_dismiss && !auto_dismiss) {
        flags |= JOB_FLAG_MANUAL_DISMISS;
    }
    return flags;
}

void ymp_block_stream(const char *job_id, const char *device, const char *base, const char *base_node,
                      const char *backing_file, bool has_backing_mask_protocol, bool backing_mask_protocol,
                      const char *bottom, bool has_speed, int64_t speed, bool has_on_error,
                      BlockdevOnError on_error, const char *filter_node_name, bool has_auto_finalize,
                      bool auto_finalize, bool has_auto_dismiss, bool auto_dismiss, Error **errp)
{
    if (base && base_node) {
        error_setg(errp, "'base' and 'base-node' cannot be specified at the same time");
        return;
    }
    if (base && bottom) {
        error_setg(errp, "'base' and 'bottom' cannot be specified at the same time");
        return;
    }
    if (bottom && base_node) {
        error_setg(errp, "'bottom' and 'base-node' cannot be specified at the same time");
        return;
    }
    BlockDriverState *bs = bdrv_lookup_bs(device, device, errp);
    if (!bs) {
        return;
    }
    BlockDriverState *base_bs = nullptr, *bottom_bs = nullptr;
    if (base) {
        base_bs = bdrv_find_backing_image(bs, base);
        if (!base_bs) {
            error_setg(errp, "Can't find '%s' in the backing chain", base);
            return;
        }
    }
    if (base_node) {
        base_bs = bdrv_lookup_bs(nullptr, base_node, errp);
        if (!base_bs) {
            return;
        }
        if (bs == base_bs || !bdrv_chain_contains(bs, base_bs)) {
            error_setg(errp, "Node '%s' is not a backing image of '%s'", base_node, device);
            return;
        }
        bdrv_refresh_filename(base_bs);
    }
    if (bottom) {
        bottom_bs = bdrv_lookup_bs(nullptr, bottom, errp);
        if (!bottom_bs) {
            return;
        }
        if (!bottom_bs->drv) {
            error_setg(errp, "Node '%s' is not open", bottom);
            return;
        }
        if (bottom_bs->drv->is_filter) {
            error_setg(errp, "Node '%s' is a filter, use a non-filter node as 'bottom'", bottom);
            return;
        }
        if (!bdrv_chain_contains(bs, bottom_bs)) {
            error_setg(errp, "Node '%s' is not in a chain starting from '%s'", bottom, device);
            return;
        }
    }
    for (BlockDriverState *iter = bs; iter && iter != base_bs;) {
        if (bdrv_op_is_blocked(iter, BLOCK_OP_TYPE_STREAM, errp)) {
            return;
        }
        if (iter == bottom_bs) {
            break;
        }
        BdrvChild *c = bdrv_filter_or_cow_child(iter);
        iter = c ? c->bs : nullptr;
    }
    if (!base_bs && backing_file) {
        error_setg(errp, "backing file specified, but streaming the entire chain");
        return;
    }
    stream_start(job_id, bs, base_bs, backing_file, has_backing_mask_protocol && backing_mask_protocol,
                 bottom_bs, job_flags(has_auto_finalize, auto_finalize, has_auto_dismiss, auto_dismiss),
                 has_speed ? speed : 0, has_on_error ? on_error : BLOCKDEV_ON_ERROR_REPORT, filter_node_name,
                 errp);
}

void ymp_block_commit(const char *job_id, const char *device, const char *base_node, const char *base,
                      const char *top_node, const char *top, const char *backing_file,
                      bool has_backing_mask_protocol, bool backing_mask_protocol, bool has_speed, int64_t speed,
                      bool has_on_error, BlockdevOnError on_error, const char *filter_node_name,
                      bool has_auto_finalize, bool auto_finalize, bool has_auto_dismiss, bool auto_dismiss,
                      Error **errp)
{
    Error *local_err = nullptr;
    BlockDriverState *bs = ymp_get_root_bs(device, &local_err);
    if (!bs) {
        if (!bdrv_lookup_bs(device, device, nullptr)) {
            error_free(local_err);
            error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", device);
        } else {
            error_propagate(errp, local_err);
        }
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, errp)) {
        return;
    }
    BlockDriverState *top_bs = bs;
    if (top_node && top) {
        error_setg(errp, "'top-node' and 'top' are mutually exclusive");
        return;
    }
    if (top_node) {
        top_bs = bdrv_lookup_bs(nullptr, top_node, errp);
        if (!top_bs) {
            return;
        }
        if (!bdrv_chain_contains(bs, top_bs)) {
            error_setg(errp, "'%s' is not in this backing file chain", top_node);
            return;
        }
    } else if (top) {
        bdrv_refresh_filename(bs);
        if (strcmp(bs->filename, top) != 0) {
            top_bs = bdrv_find_backing_image(bs, top);
        }
        if (!top_bs) {
            error_setg(errp, "Top image file %s not found", top);
            return;
        }
    }
    BlockDriverState *base_bs = nullptr;
    if (base_node && base) {
        error_setg(errp, "'base-node' and 'base' are mutually exclusive");
        return;
    }
    if (base_node) {
        base_bs = bdrv_lookup_bs(nullptr, base_node, errp);
        if (!base_bs) {
            return;
        }
        if (!bdrv_chain_contains(top_bs, base_bs)) {
            error_setg(errp, "'%s' is not in this backing file chain", base_node);
            return;
        }
    } else if (base) {
        base_bs = bdrv_find_backing_image(top_bs, base);
        if (!base_bs) {
            error_setg(errp, "Can't find '%s' in the backing chain", base);
            return;
        }
    } else {
        base_bs = bdrv_find_base(top_bs);
        if (!base_bs || base_bs == bdrv_skip_filters(top_bs)) {
            error_setg(errp, "There is no backimg image");
            return;
        }
    }
    for (BlockDriverState *iter = top_bs; iter && iter != base_bs;) {
        if (bdrv_op_is_blocked(iter, BLOCK_OP_TYPE_COMMIT_TARGET, errp)) {
            return;
        }
        BdrvChild *c = bdrv_filter_or_cow_child(iter);
        iter = c ? c->bs : nullptr;
    }
    if (top_bs == base_bs) {
        error_setg(errp, "cannot commit an image into itself");
        return;
    }
    int flags = job_flags(has_auto_finalize, auto_finalize, has_auto_dismiss, auto_dismiss);
    BlockdevOnError policy = has_on_error ? on_error : BLOCKDEV_ON_ERROR_REPORT;
    uint64_t perm, shared;
    bdrv_get_cumulative_perm(top_bs, &perm, &shared);
    bool has_writer = perm & BLK_PERM_WRITE;
    if (has_writer || bdrv_skip_filters(top_bs) == bdrv_skip_filters(bs)) {
        if (backing_file) {
            if (bdrv_skip_filters(top_bs) == bdrv_skip_filters(bs)) {
                error_setg(errp, "'backing-file' specified, but 'top' is the active layer");
            } else {
                error_setg(errp, "'backing-file' specified, but 'top' has a writer on it");
            }
            return;
        }
        commit_active_start(job_id ? job_id : device, top_bs, base_bs, flags, has_speed ? speed : 0, policy,
                            filter_node_name, nullptr, nullptr, false, errp);
        return;
    }
    BlockDriverState *overlay = bdrv_find_overlay(bs, top_bs);
    if (overlay && bdrv_op_is_blocked(overlay, BLOCK_OP_TYPE_COMMIT_TARGET, errp)) {
        return;
    }
    commit_start(job_id, bs, base_bs, top_bs, flags, has_speed ? speed : 0, policy, backing_file,
                 has_backing_mask_protocol && backing_mask_protocol, filter_node_name, errp);
}

// The checks and defaults both mirror commands share.
static void blockdev_mirror_common(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                                   const char *replaces, MirrorSyncMode sync, MirrorBackingMode backing_mode,
                                   bool target_is_zero, bool has_speed, int64_t speed, bool has_granularity,
                                   uint32_t granularity, bool has_buf_size, int64_t buf_size,
                                   bool has_on_source_error, BlockdevOnError on_source_error,
                                   bool has_on_target_error, BlockdevOnError on_target_error, bool has_unmap,
                                   bool unmap, const char *filter_node_name, bool has_copy_mode,
                                   MirrorCopyMode copy_mode, int flags, Error **errp)
{
    if (has_granularity && granularity != 0) {
        if (granularity < 512 || granularity > 64 * 1024 * 1024) {
            error_setg(errp, "Parameter '%s' expects %s", "granularity", "a value in range [512B, 64MB]");
            return;
        }
        if (granularity & (granularity - 1)) {
            error_setg(errp, "Parameter '%s' expects %s", "granularity", "a power of 2");
            return;
        }
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_MIRROR_SOURCE, errp) ||
        bdrv_op_is_blocked(target, BLOCK_OP_TYPE_MIRROR_TARGET, errp)) {
        return;
    }
    BlockDriverState *unfiltered_bs = bdrv_skip_implicit_filters(bs);
    const char *to_replace_name = replaces;
    if (!replaces && unfiltered_bs != bs) {
        to_replace_name = unfiltered_bs->node_name;
    }
    if (to_replace_name) {
        int64_t bs_size = bdrv_getlength(bs);
        if (bs_size < 0) {
            error_setg_errno(errp, (int)-bs_size, "Failed to query device's size");
            return;
        }
        BlockDriverState *to_replace_bs = check_to_replace_node(bs, to_replace_name, errp);
        if (!to_replace_bs) {
            return;
        }
        int64_t replace_size = bdrv_getlength(to_replace_bs);
        if (replace_size < 0) {
            error_setg_errno(errp, (int)-replace_size, "Failed to query the replacement node's size");
            return;
        }
        if (bs_size != replace_size) {
            error_setg(errp, "cannot replace image with a mirror image of different size");
            return;
        }
    }
    mirror_start(job_id, bs, target, to_replace_name, flags, has_speed ? speed : 0,
                 has_granularity ? granularity : 0, has_buf_size ? buf_size : 0, sync, backing_mode,
                 target_is_zero, has_on_source_error ? on_source_error : BLOCKDEV_ON_ERROR_REPORT,
                 has_on_target_error ? on_target_error : BLOCKDEV_ON_ERROR_REPORT, has_unmap ? unmap : true,
                 filter_node_name, has_copy_mode ? copy_mode : MIRROR_COPY_MODE_BACKGROUND, errp);
}

void ymp_blockdev_mirror(const char *job_id, const char *device, const char *target, const char *replaces,
                         MirrorSyncMode sync, bool has_speed, int64_t speed, bool has_granularity,
                         uint32_t granularity, bool has_buf_size, int64_t buf_size, bool has_on_source_error,
                         BlockdevOnError on_source_error, bool has_on_target_error,
                         BlockdevOnError on_target_error, const char *filter_node_name, bool has_copy_mode,
                         MirrorCopyMode copy_mode, bool has_auto_finalize, bool auto_finalize,
                         bool has_auto_dismiss, bool auto_dismiss, bool has_target_is_zero, bool target_is_zero,
                         Error **errp)
{
    BlockDriverState *bs = ymp_get_root_bs(device, errp);
    if (!bs) {
        return;
    }
    BlockDriverState *target_bs = bdrv_lookup_bs(target, target, errp);
    if (!target_bs) {
        return;
    }
    if (bdrv_get_aio_context(target_bs) != bdrv_get_aio_context(bs) &&
        bdrv_try_change_aio_context(target_bs, bdrv_get_aio_context(bs), nullptr, errp) < 0) {
        return;
    }
    blockdev_mirror_common(job_id, bs, target_bs, replaces, sync, MIRROR_LEAVE_BACKING_CHAIN,
                           has_target_is_zero && target_is_zero, has_speed, speed, has_granularity, granularity,
                           has_buf_size, buf_size, has_on_source_error, on_source_error, has_on_target_error,
                           on_target_error, true, true, filter_node_name, has_copy_mode, copy_mode,
                           job_flags(has_auto_finalize, auto_finalize, has_auto_dismiss, auto_dismiss), errp);
}

void ymp_drive_mirror(DriveMirror *arg, Error **errp)
{
    BlockDriverState *bs = ymp_get_root_bs(arg->device, errp);
    if (!bs) {
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_MIRROR_SOURCE, errp)) {
        return;
    }
    NewImageMode mode = arg->has_mode ? arg->mode : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    const char *format = arg->format;
    if (!format && mode != NEW_IMAGE_MODE_EXISTING) {
        format = bdrv_skip_implicit_filters(bs)->drv->format_name;
    }
    MirrorSyncMode sync = arg->sync;
    BdrvChild *cow = bdrv_filter_or_cow_child(bdrv_skip_filters(bs));
    BlockDriverState *target_backing_bs = cow ? cow->bs : nullptr;
    if (sync == MIRROR_SYNC_MODE_NONE) {
        target_backing_bs = bs;
    }
    if (!target_backing_bs && sync == MIRROR_SYNC_MODE_TOP) {
        sync = MIRROR_SYNC_MODE_FULL;
    }
    int64_t size = bdrv_getlength(bs);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "bdrv_getlength failed");
        return;
    }
    if (arg->replaces && !arg->node_name) {
        error_setg(errp, "a node-name must be provided when replacing a named node of the graph");
        return;
    }
    int flags = (bs->open_flags & ~(BDRV_O_SNAPSHOT | BDRV_O_TEMPORARY | BDRV_O_PROTOCOL | BDRV_O_CHECK)) |
                BDRV_O_RDWR | BDRV_O_NO_BACKING;
    if (mode != NEW_IMAGE_MODE_EXISTING) {
        Error *local_err = nullptr;
        if (sync == MIRROR_SYNC_MODE_FULL || !target_backing_bs) {
            bdrv_img_create(arg->target, format, nullptr, nullptr, nullptr, (uint64_t)size, flags, true,
                            &local_err);
        } else {
            BlockDriverState *explicit_backing = bdrv_skip_implicit_filters(target_backing_bs);
            bdrv_refresh_filename(explicit_backing);
            bdrv_img_create(arg->target, format, explicit_backing->filename, explicit_backing->drv->format_name,
                            nullptr, (uint64_t)size, flags, true, &local_err);
        }
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    YDict *o = ydict_new();
    if (arg->node_name) {
        ydict_put_str(o, "node-name", arg->node_name);
    }
    if (format) {
        ydict_put_str(o, "driver", format);
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", arg->target);
    }
    BlockDriverState *target_bs = bdrv_open(format ? nullptr : arg->target, o, flags, errp);
    if (!target_bs) {
        return;
    }
    bool zero_target = mode != NEW_IMAGE_MODE_EXISTING;
    if (bdrv_get_aio_context(target_bs) == bdrv_get_aio_context(bs) ||
        bdrv_try_change_aio_context(target_bs, bdrv_get_aio_context(bs), nullptr, errp) == 0) {
        blockdev_mirror_common(arg->job_id, bs, target_bs, arg->replaces, sync,
                               mode == NEW_IMAGE_MODE_EXISTING ? MIRROR_OPEN_BACKING_CHAIN
                                                               : MIRROR_SOURCE_BACKING_CHAIN,
                               zero_target, arg->has_speed, arg->speed, arg->has_granularity, arg->granularity,
                               arg->has_buf_size, arg->buf_size, arg->has_on_source_error, arg->on_source_error,
                               arg->has_on_target_error, arg->on_target_error, arg->has_unmap, arg->unmap,
                               nullptr, arg->has_copy_mode, arg->copy_mode,
                               job_flags(arg->has_auto_finalize, arg->auto_finalize, arg->has_auto_dismiss,
                                         arg->auto_dismiss),
                               errp);
    }
    bdrv_unref(target_bs);
}
