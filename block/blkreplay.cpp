// The "blkreplay" filter: every request through the node completes as an
// event of the record/replay engine, so that a replayed run sees its disk
// requests complete at the points the recording had them. The node is
// stacked over an image given by the option "image".
#include <glib.h>

#include "block/block_int.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "yobject/yobject.h"

// Stand-ins until the record/replay engine sets its own: the engine's
// library sits above the block layer, so it installs these when it starts
// (replay: blkreplay_next_id, replay_block_event). Without them every
// request id is 0 and the completion is scheduled at once, which is what
// the engine does while its events are off.
uint64_t (*blkreplay_next_id_hook)(void);
void (*blkreplay_block_event_hook)(YAVOBH *bh, uint64_t id);

typedef struct BlkreplayCompletion {
    Coroutine *co;
    YAVOBH *bh;
} BlkreplayCompletion;

static void blkreplay_bh_cb(void *opaque)
{
    BlkreplayCompletion *c = (BlkreplayCompletion *)opaque;
    Coroutine *co = c->co;
    yavo_bh_delete(c->bh);
    g_free(c);
    aio_co_wake(co);
}

static uint64_t request_id(void)
{
    return blkreplay_next_id_hook ? blkreplay_next_id_hook() : 0;
}

// Completes the current request through the replay engine and returns
// when its bottom half has run.
static void block_request_complete(uint64_t id)
{
    BlkreplayCompletion *c = g_new0(BlkreplayCompletion, 1);
    c->co = yavo_coroutine_self();
    c->bh = aio_bh_new(yavo_get_current_aio_context(), blkreplay_bh_cb, c);
    if (blkreplay_block_event_hook) {
        blkreplay_block_event_hook(c->bh, id);
    } else {
        yavo_bh_schedule(c->bh);
    }
    yavo_coroutine_yield();
}

static int blkreplay_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "image", bs, false, flags, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    return 0;
}

static void blkreplay_close(BlockDriverState *)
{
}

static int64_t blkreplay_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

static int blkreplay_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YAVOIOVector *yiov, BdrvRequestFlags flags)
{
    uint64_t id = request_id();
    int ret = bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
    block_request_complete(id);
    return ret;
}

static int blkreplay_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                YAVOIOVector *yiov, BdrvRequestFlags flags)
{
    uint64_t id = request_id();
    int ret = bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
    block_request_complete(id);
    return ret;
}

static int blkreplay_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      BdrvRequestFlags flags)
{
    uint64_t id = request_id();
    int ret = bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
    block_request_complete(id);
    return ret;
}

static int blkreplay_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    uint64_t id = request_id();
    int ret = bdrv_co_pdiscard(bs->file, offset, bytes);
    block_request_complete(id);
    return ret;
}

static int blkreplay_co_flush(BlockDriverState *bs)
{
    uint64_t id = request_id();
    int ret = bdrv_co_flush(bs->file->bs);
    block_request_complete(id);
    return ret;
}

// Nothing of the node's own depends on the access mode.
static int blkreplay_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

static const BlockNodeDriver bdrv_blkreplay = {
    .format_name = "blkreplay",
    .instance_size = 0,
    .is_filter = true,
    .bdrv_open = blkreplay_open,
    .bdrv_close = blkreplay_close,
    .bdrv_co_preadv = blkreplay_co_preadv,
    .bdrv_co_pwritev = blkreplay_co_pwritev,
    .bdrv_co_pwrite_zeroes = blkreplay_co_pwrite_zeroes,
    .bdrv_co_pdiscard = blkreplay_co_pdiscard,
    .bdrv_co_flush_to_os = blkreplay_co_flush,
    .bdrv_co_getlength = blkreplay_co_getlength,
    .bdrv_reopen_prepare = blkreplay_reopen_prepare,
};

void bdrv_blkreplay_init(void)
{
    bdrv_register(&bdrv_blkreplay);
}
