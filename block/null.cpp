// The "null-co" and "null-aio" drivers: a node of a given size that
// discards writes and reads zeros (with read-zeroes) or leaves buffers as
// they are.
#include "block/block_int.h"
#include "block/options.h"

#include <errno.h>

#include "util/error.h"
#include "yobject/yobject.h"

typedef struct NullState {
    int64_t length;
    bool read_zeroes;
} NullState;

static int null_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    NullState *s = (NullState *)bs->opaque;
    Error *local_err = nullptr;
    s->length = block_opt_int(options, "size", INT64_C(1) << 30, &local_err);
    s->read_zeroes = block_opt_bool(options, "read-zeroes", false, &local_err);
    block_opt_int(options, "latency-ns", 0, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    if (s->length < 0) {
        error_setg(errp, "Invalid size %lld", (long long)s->length);
        return -EINVAL;
    }
    ydict_del(options, "size");
    ydict_del(options, "read-zeroes");
    ydict_del(options, "latency-ns");
    ydict_del(options, "filename");
    return 0;
}

static void null_close(BlockDriverState *bs) {}

static int null_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                          BdrvRequestFlags flags)
{
    NullState *s = (NullState *)bs->opaque;
    if (s->read_zeroes) {
        yavo_iovec_memset(yiov, 0, 0, bytes);
    }
    return 0;
}

static int null_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                           BdrvRequestFlags flags)
{
    return 0;
}

static int64_t null_co_getlength(BlockDriverState *bs)
{
    return ((NullState *)bs->opaque)->length;
}

// Nothing of the node's own depends on the access mode.
static int null_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

static const BlockNodeDriver bdrv_null_co = {
    .format_name = "null-co",
    .instance_size = sizeof(NullState),
    .bdrv_open = null_open,
    .bdrv_close = null_close,
    .bdrv_co_preadv = null_co_preadv,
    .bdrv_co_pwritev = null_co_pwritev,
    .bdrv_co_getlength = null_co_getlength,
    .bdrv_reopen_prepare = null_reopen_prepare,
};

static const BlockNodeDriver bdrv_null_aio = {
    .format_name = "null-aio",
    .instance_size = sizeof(NullState),
    .bdrv_open = null_open,
    .bdrv_close = null_close,
    .bdrv_co_preadv = null_co_preadv,
    .bdrv_co_pwritev = null_co_pwritev,
    .bdrv_co_getlength = null_co_getlength,
    .bdrv_reopen_prepare = null_reopen_prepare,
};

void bdrv_null_init(void)
{
    bdrv_register(&bdrv_null_co);
    bdrv_register(&bdrv_null_aio);
}
