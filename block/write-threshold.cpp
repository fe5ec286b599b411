// Write thresholds: a management application is told once when the guest
// writes beyond a byte offset of a node ("block-set-write-threshold",
// the BLOCK_WRITE_THRESHOLD event).
#include "block/block_int.h"

#include "util/error.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-events-block-core.h"

uint64_t bdrv_write_threshold_get(const BlockDriverState *bs)
{
    return __atomic_load_n(&bs->write_threshold_offset, __ATOMIC_RELAXED);
}

void bdrv_write_threshold_set(BlockDriverState *bs, uint64_t threshold_bytes)
{
    __atomic_store_n(&bs->write_threshold_offset, threshold_bytes, __ATOMIC_RELAXED);
}

void bdrv_write_threshold_check_write(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    uint64_t end = (uint64_t)offset + (uint64_t)bytes;
    uint64_t threshold = __atomic_load_n(&bs->write_threshold_offset, __ATOMIC_RELAXED);
    if (threshold > 0 && end > threshold) {
        yapi_event_send_block_write_threshold(bs->node_name, end - threshold, threshold);
        // Once only, until the threshold is set again.
        __atomic_store_n(&bs->write_threshold_offset, 0, __ATOMIC_RELAXED);
    }
}

void ymp_block_set_write_threshold(const char *node_name, uint64_t threshold_bytes, Error **errp)
{
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, "Device '%s' not found", node_name);
        return;
    }
    bdrv_write_threshold_set(bs, threshold_bytes);
}
