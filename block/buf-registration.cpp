// Registration of memory that requests use as buffers again and again
// (guest RAM): every node from the backend's root down may prepare it.
#include <assert.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "util/bql.h"
#include "util/error.h"

bool bdrv_register_buf(BlockDriverState *bs, void *host, size_t size, Error **errp)
{
    assert(bql_locked());
    if (bs->drv && bs->drv->bdrv_register_buf &&
        !bs->drv->bdrv_register_buf(bs, host, size, errp)) {
        return false;
    }
    for (BdrvChild *c = bs->children; c; c = c->next) {
        if (!bdrv_register_buf(c->bs, host, size, errp)) {
            // Undo what the node and the children before this one took.
            for (BdrvChild *u = bs->children; u != c; u = u->next) {
                bdrv_unregister_buf(u->bs, host, size);
            }
            if (bs->drv && bs->drv->bdrv_unregister_buf) {
                bs->drv->bdrv_unregister_buf(bs, host, size);
            }
            return false;
        }
    }
    return true;
}

void bdrv_unregister_buf(BlockDriverState *bs, void *host, size_t size)
{
    assert(bql_locked());
    if (bs->drv && bs->drv->bdrv_unregister_buf) {
        bs->drv->bdrv_unregister_buf(bs, host, size);
    }
    for (BdrvChild *c = bs->children; c; c = c->next) {
        bdrv_unregister_buf(c->bs, host, size);
    }
}

bool blk_register_buf(BlockBackend *blk, void *host, size_t size, Error **errp)
{
    BlockDriverState *bs = blk_bs(blk);
    return bs ? bdrv_register_buf(bs, host, size, errp) : true;
}

void blk_unregister_buf(BlockBackend *blk, void *host, size_t size)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_unregister_buf(bs, host, size);
    }
}
