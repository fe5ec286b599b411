// Machine-protocol commands that change a node without a job: resizing an
// image, moving a node to an I/O thread, adding and removing children of
// drivers that take any number of them, and rewriting the backing file name
// recorded in an image.
#include <errno.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/drive.h"
#include "block/iothread.h"
#include "util/error.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"

// A backend of that name gives its root node (none: no medium), else the
// node of that name.
static BlockDriverState *lookup_bs(const char *device, const char *node_name, Error **errp)
{
    if (device) {
        BlockBackend *blk = blk_by_name(device);
        if (blk) {
            BlockDriverState *bs = blk_bs(blk);
            if (!bs) {
                error_setg(errp, "Device '%s' has no medium", device);
            }
            return bs;
        }
    }
    if (node_name) {
        BlockDriverState *bs = bdrv_find_node(node_name);
        if (bs) {
            return bs;
        }
    }
    error_setg(errp, "Cannot find device='%s' nor node-name='%s'", device ? device : "",
               node_name ? node_name : "");
    return nullptr;
}

void ymp_block_resize(const char *device, const char *node_name, int64_t size, Error **errp)
{
    BlockDriverState *bs = lookup_bs(device, node_name, errp);
    if (!bs) {
        return;
    }
    if (size < 0) {
        error_setg(errp, "Parameter '%s' expects %s", "size", "a >0 size");
        return;
    }
    // A backend of our own that needs to resize and lets everyone else do
    // anything: a parent that forbids resizing refuses it here.
    BlockBackend *blk = blk_new(BLK_PERM_RESIZE, BLK_PERM_ALL);
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        return;
    }
    bdrv_drain(bs);
    blk_truncate(blk, size, false, PREALLOC_MODE_OFF, errp);
    blk_unref(blk);
}
