// The "throttle" filter: applies the limits of an existing throttle group
// to every request passing through the node, then forwards it to "file".
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block_int.h"
#include "block/node-context.h"
#include "block/throttle-groups.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yobject/yobject.h"

// The group named by the options (removed from them), when it exists.
static int throttle_parse_options(YDict *options, char **group, Error **errp)
{
    YObject *v = ydict_get(options, "throttle-group");
    const char *name = ydict_get_try_str(options, "throttle-group");
    if (v && !name) {
        error_setg(errp, "Invalid parameter type for 'throttle-group', expected: string");
        return -EINVAL;
    }
    if (!name) {
        error_setg(errp, "Please specify a throttle group");
        return -EINVAL;
    }
    if (!throttle_group_exists(name)) {
        error_setg(errp, "Throttle group '%s' does not exist", name);
        return -EINVAL;
    }
    *group = g_strdup(name);
    ydict_del(options, "throttle-group");
    return 0;
}

static int throttle_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    ThrottleGroupMember *tgm = (ThrottleGroupMember *)bs->opaque;
    char *group = nullptr;
    int ret = throttle_parse_options(options, &group, errp);
    if (ret < 0) {
        return ret;
    }
    bs->file = bdrv_open_child(nullptr, options, "file", bs, false, flags, errp);
    if (!bs->file) {
        g_free(group);
        return -EINVAL;
    }
    g_strlcpy(bs->filename, bs->file->bs->filename, sizeof(bs->filename));
    throttle_group_register_tgm(tgm, group, bdrv_get_aio_context(bs));
    g_free(group);
    return 0;
}

// The group's timers of this member fire in the node's context.
static void throttle_detach_aio_context(BlockDriverState *bs)
{
    ThrottleGroupMember *tgm = (ThrottleGroupMember *)bs->opaque;
    if (tgm->throttle_state) {
        throttle_group_detach_aio_context(tgm);
    }
}

static void throttle_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    ThrottleGroupMember *tgm = (ThrottleGroupMember *)bs->opaque;
    if (tgm->throttle_state) {
        throttle_group_attach_aio_context(tgm, new_context);
    }
}

static void throttle_close(BlockDriverState *bs)
{
    throttle_group_unregister_tgm((ThrottleGroupMember *)bs->opaque);
}

static void intercept(BlockDriverState *bs, int64_t bytes, ThrottleDirection dir)
{
    throttle_group_co_io_limits_intercept((ThrottleGroupMember *)bs->opaque, bytes, dir);
}

static int throttle_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                              YAVOIOVector *yiov, BdrvRequestFlags flags)
{
    intercept(bs, bytes, THROTTLE_READ);
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

static int throttle_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YAVOIOVector *yiov, BdrvRequestFlags flags)
{
    intercept(bs, bytes, THROTTLE_WRITE);
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

static int throttle_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     BdrvRequestFlags flags)
{
    intercept(bs, bytes, THROTTLE_WRITE);
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

// Discards are charged like writes of their full length.
static int throttle_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    intercept(bs, bytes, THROTTLE_WRITE);
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

// Flushes go to the child unthrottled (the request path flushes "file").

static int throttle_co_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                          YAVOIOVector *yiov)
{
    intercept(bs, bytes, THROTTLE_WRITE);
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, BDRV_REQ_WRITE_COMPRESSED);
}

static int64_t throttle_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

// Nothing of the node's own depends on the access mode.
static int throttle_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

// While the node is drained its held requests run at once, so the drain
// waits for them, not for the group's timers.
static void throttle_drain_begin(BlockDriverState *bs)
{
    ThrottleGroupMember *tgm = (ThrottleGroupMember *)bs->opaque;
    if (__atomic_fetch_add(&tgm->io_limits_disabled, 1u, __ATOMIC_SEQ_CST) == 0) {
        throttle_group_restart_tgm(tgm);
    }
}

static void throttle_drain_end(BlockDriverState *bs)
{
    ThrottleGroupMember *tgm = (ThrottleGroupMember *)bs->opaque;
    assert(tgm->io_limits_disabled > 0);
    __atomic_fetch_sub(&tgm->io_limits_disabled, 1u, __ATOMIC_SEQ_CST);
}

// The group a node is throttled by is part of what it is.
static const char *const throttle_strong_runtime_opts[] = {"throttle-group", nullptr};

static const BlockNodeDriver bdrv_throttle = {
    .format_name = "throttle",
    .instance_size = sizeof(ThrottleGroupMember),
    .is_filter = true,
    .strong_runtime_opts = throttle_strong_runtime_opts,
    .bdrv_open = throttle_open,
    .bdrv_close = throttle_close,
    .bdrv_co_preadv = throttle_co_preadv,
    .bdrv_co_pwritev = throttle_co_pwritev,
    .bdrv_co_pwrite_zeroes = throttle_co_pwrite_zeroes,
    .bdrv_co_pwritev_compressed = throttle_co_pwritev_compressed,
    .bdrv_co_pdiscard = throttle_co_pdiscard,
    .bdrv_co_getlength = throttle_co_getlength,
    .bdrv_reopen_prepare = throttle_reopen_prepare,
    .bdrv_drain_begin = throttle_drain_begin,
    .bdrv_drain_end = throttle_drain_end,
    .bdrv_detach_aio_context = throttle_detach_aio_context,
    .bdrv_attach_aio_context = throttle_attach_aio_context,
};

void bdrv_throttle_init(void)
{
    bdrv_register(&bdrv_throttle);
}
