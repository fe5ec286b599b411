// Block status: what a range of a node holds (data, zeroes, nothing) and
// which layer of a backing chain defines it.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block_int.h"

// Answers what a byte range of a node holds and, for a backing chain, which layer supplies it.
// bdrv_co_do_block_status asks one node's driver, or passes through a filter, and turns the answer
// into flags and a length; bdrv_co_common_block_status_above repeats that down the chain until a
// layer has the range allocated. The plain bdrv_* entry points pack their arguments in a StatusCo
// and run the same walk in a coroutine. A cache of one data range per node, guarded by a spinlock,
// spares driver calls and has to be invalidated when that range stops being data.
static int64_t align_down64(int64_t v, int64_t a) { return v / a * a; }
static int64_t align_up64(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

// ---------------------------------------------------------------------------
// Block-status cache

static void bsc_lock(BlockDriverState *bs)
{
    // The exchange takes the lock; the inner loop merely reads while it is held, so waiters don't
    // fight over the cache line. The lock doesn't nest: a holder that asks for it again spins
    // forever.
    while (__atomic_exchange_n(&bs->bsc_lock, 1, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(&bs->bsc_lock, __ATOMIC_RELAXED)) {
            __builtin_ia32_pause();
        }
    }
}

static void bsc_unlock(BlockDriverState *bs)
{
    __atomic_store_n(&bs->bsc_lock, 0, __ATOMIC_RELEASE);
}

bool bdrv_bsc_is_data(BlockDriverState *bs, int64_t offset, int64_t *pnum)
{
    bsc_lock(bs);
    // The range is half open. With 0 to 65536 remembered, offset 4096 is a hit with 61440 bytes
    // left and offset 65536 is a miss, which leaves *pnum as it was.
    bool hit = bs->bsc_valid && offset >= bs->bsc_start && offset < bs->bsc_end;
    if (hit && pnum) {
        *pnum = bs->bsc_end - offset;
    }
    bsc_unlock(bs);
    return hit;
}

void bdrv_bsc_fill(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    bsc_lock(bs);
    bs->bsc_start = offset;
    bs->bsc_end = offset + bytes;
    bs->bsc_valid = bytes > 0;
    bsc_unlock(bs);
}

void bdrv_bsc_invalidate_range(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    bsc_lock(bs);
    // Two half-open ranges overlap when each starts before the other ends. The INT64_MAX test
    // comes first because offset + bytes could overflow. With 4096 to 8192 remembered, a change of
    // 4096 bytes at 0 leaves the range valid; one byte more drops all of it.
    if (bs->bsc_valid && offset < bs->bsc_end && (bytes > INT64_MAX - offset ||
                                                  offset + bytes > bs->bsc_start)) {
        bs->bsc_valid = false;
    }
    bsc_unlock(bs);
}

// The status of one node.
static int bdrv_co_do_block_status(BlockDriverState *bs, unsigned mode, int64_t offset,
                                   int64_t bytes, int64_t *pnum, int64_t *map,
                                   BlockDriverState **file)
{
    int64_t local_map = 0;
    BlockDriverState *local_file = nullptr;
    *pnum = 0;
    int64_t total = bdrv_co_getlength(bs);
    if (total < 0) {
        return (int)total;
    }
    // At or past the end the answer is EOF with *pnum at 0, and map and file are not written. The
    // chain walk uses that 0 to recognise a layer that is too short.
    if (offset >= total) {
        return BDRV_BLOCK_EOF;
    }
    if (!bytes) {
        return 0;
    }
    bytes = MIN(bytes, total - offset);
    const BlockNodeDriver *drv = bs->drv;
    BdrvChild *filtered = bdrv_filter_child(bs);
    int ret;
    if (!drv->bdrv_co_block_status && !filtered) {
        *pnum = bytes;
        ret = BDRV_BLOCK_DATA | BDRV_BLOCK_ALLOCATED;
        if (offset + bytes == total) {
            ret |= BDRV_BLOCK_EOF;
        }
        if (drv->protocol) {
            ret |= BDRV_BLOCK_OFFSET_VALID;
            local_map = offset;
            local_file = bs;
        }
        goto out;
    }
    // A drain waits for requests counted here. Each later exit has to take the count back, the
    // error return and the hand-over to a filter's child included.
    bdrv_inc_in_flight(bs);
    {
        int64_t align = MAX(bs->bl.request_alignment, 1u);
        // The driver is asked in whole alignment units. With alignment 4096, offset 5000 and 100
        // bytes it gets offset 4096 and 4096 bytes; of an answer of 4096, the 904 bytes before the
        // start are taken off again, leaving 3192, cut to the 100 asked for.
        int64_t aligned_offset = align_down64(offset, align);
        int64_t aligned_bytes = align_up64(offset + bytes, align) - aligned_offset;
        int64_t cached = 0;
        // A remembered rest shorter than one unit would round down to 0 and break the assertion
        // below, so it counts as a miss.
        if (drv->bdrv_co_block_status && !bs->children &&
            bdrv_bsc_is_data(bs, aligned_offset, &cached) && cached >= align) {
            // Known data: the driver (for a file, two seeks) is not asked.
            *pnum = cached / align * align;
            local_map = aligned_offset;
            local_file = bs;
            ret = BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
        } else if (drv->bdrv_co_block_status) {
            ret = drv->bdrv_co_block_status(bs, mode, aligned_offset, aligned_bytes, pnum,
                                            &local_map, &local_file);
            // Only data at the same offset in the node itself is remembered.
            if (mode == BDRV_BLOCK_MODE_PRECISE && !bs->children &&
                ret == (BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID) && local_file == bs &&
                local_map == aligned_offset && *pnum > 0) {
                bdrv_bsc_fill(bs, aligned_offset, *pnum);
            }
        } else {
            *pnum = aligned_bytes;
            local_map = aligned_offset;
            local_file = filtered->bs;
            ret = BDRV_BLOCK_RAW | BDRV_BLOCK_OFFSET_VALID;
        }
        if (ret < 0) {
            *pnum = 0;
            bdrv_dec_in_flight(bs);
            return ret;
        }
        assert(*pnum > 0 && *pnum % align == 0 && *pnum > offset - aligned_offset);
        *pnum = MIN(*pnum - (offset - aligned_offset), bytes);
        if (ret & BDRV_BLOCK_OFFSET_VALID) {
            local_map += offset - aligned_offset;
        }
    }
    // RAW means that the child's answer is the answer. Its flags, map and file replace this
    // node's, so a stack of filters resolves to the node underneath.
    if (ret & BDRV_BLOCK_RAW) {
        assert((ret & BDRV_BLOCK_OFFSET_VALID) && local_file);
        ret = bdrv_co_do_block_status(local_file, mode, local_map, *pnum, pnum, &local_map,
                                      &local_file);
        bdrv_dec_in_flight(bs);
        goto out;
    }
    // Data and zeroes count as allocated in this layer. With neither, the range reads as zeroes if
    // there is no backing node or offset lies past that node's end.
    if (ret & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO)) {
        ret |= BDRV_BLOCK_ALLOCATED;
    } else if (drv->supports_backing) {
        BdrvChild *cow = bs->backing;
        if (!cow) {
            ret |= BDRV_BLOCK_ZERO;
        } else if (mode == BDRV_BLOCK_MODE_PRECISE) {
            int64_t size2 = bdrv_co_getlength(cow->bs);
            if (size2 >= 0 && offset >= size2) {
                ret |= BDRV_BLOCK_ZERO;
            }
        }
    }
    // The driver knows where the bytes are, but the storage may know that they are a hole. Its
    // answer can add ZERO and shorten *pnum; if it fails, the first answer stands.
    if (mode == BDRV_BLOCK_MODE_PRECISE && (ret & BDRV_BLOCK_RECURSE) && local_file &&
        local_file != bs) {
        int64_t file_pnum;
        int ret2 = bdrv_co_do_block_status(local_file, mode, local_map, *pnum, &file_pnum,
                                           nullptr, nullptr);
        if (ret2 >= 0) {
            // The storage ends within the range, or before it when file_pnum is 0, and what it
            // still has reads as zero. All of *pnum then counts as zero and isn't cut to the
            // file's remainder.
            if ((ret2 & BDRV_BLOCK_EOF) && (!file_pnum || (ret2 & BDRV_BLOCK_ZERO))) {
                ret |= BDRV_BLOCK_ZERO;
            } else {
                *pnum = file_pnum;
                ret |= ret2 & BDRV_BLOCK_ZERO;
            }
        }
        ret &= ~BDRV_BLOCK_RECURSE;
    }
    bdrv_dec_in_flight(bs);
out:
    if (ret >= 0 && offset + *pnum == total) {
        ret |= BDRV_BLOCK_EOF;
    }
    if (map) {
        *map = local_map;
    }
    if (file) {
        *file = local_file;
    }
    return ret;
}

// Walks down from bs until a layer has the start of the range allocated, a query fails or base is
// reached. base itself is asked when include_base is set; a null base means the whole chain.
// *depth counts the layers asked, 1 for bs alone.
int bdrv_co_common_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                      bool include_base, unsigned mode, int64_t offset,
                                      int64_t bytes, int64_t *pnum, int64_t *map,
                                      BlockDriverState **file, int *depth)
{
    assert(!include_base || base);
    int d = 0;
    if (!include_base && bs == base) {
        *pnum = bytes;
        if (depth) {
            *depth = 0;
        }
        return 0;
    }
    int ret = bdrv_co_do_block_status(bs, mode, offset, bytes, pnum, map, file);
    d++;
    if (ret < 0 || *pnum == 0 || (ret & BDRV_BLOCK_ALLOCATED) || bs == base) {
        if (depth) {
            *depth = d;
        }
        return ret;
    }
    // The end the caller sees is that of bs, so it is kept here and compared again after the walk;
    // the EOF of a lower layer that supplies the range is cleared.
    int64_t eof = (ret & BDRV_BLOCK_EOF) ? offset + *pnum : 0;
    bytes = MIN(bytes, *pnum);
    for (BdrvChild *c = bdrv_filter_or_cow_child(bs); c && (include_base || c->bs != base);
         c = bdrv_filter_or_cow_child(c->bs)) {
        BlockDriverState *p = c->bs;
        ret = bdrv_co_do_block_status(p, mode, offset, bytes, pnum, map, file);
        d++;
        if (ret < 0) {
            break;
        }
        if (*pnum == 0) {
            // The layer ends before the range: it reads as zeroes there.
            assert(ret & BDRV_BLOCK_EOF);
            *pnum = bytes;
            if (file) {
                *file = p;
            }
            ret = BDRV_BLOCK_ZERO | BDRV_BLOCK_ALLOCATED;
            break;
        }
        if (ret & BDRV_BLOCK_ALLOCATED) {
            ret &= ~BDRV_BLOCK_EOF;
            break;
        }
        if (p == base) {
            assert(include_base);
            break;
        }
        // A layer is asked for no more than those above left unallocated. If bs leaves 64 KiB and
        // the next layer 16 KiB, the third is asked for 16 KiB.
        bytes = MIN(bytes, *pnum);
    }
    if (ret >= 0 && eof && offset + *pnum == eof) {
        ret |= BDRV_BLOCK_EOF;
    }
    if (depth) {
        *depth = d;
    }
    return ret;
}

int bdrv_co_block_status_above(BlockDriverState *bs, BlockDriverState *base, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map,
                               BlockDriverState **file)
{
    return bdrv_co_common_block_status_above(bs, base, false, BDRV_BLOCK_MODE_PRECISE, offset,
                                             bytes, pnum, map, file, nullptr);
}

int bdrv_co_is_allocated_above(BlockDriverState *top, BlockDriverState *base,
                               bool include_base, int64_t offset, int64_t bytes, int64_t *pnum)
{
    int depth = 0;
    int ret = bdrv_co_common_block_status_above(top, base, include_base,
                                                BDRV_BLOCK_MODE_ALLOCATION, offset, bytes, pnum,
                                                nullptr, nullptr, &depth);
    if (ret < 0) {
        return ret;
    }
    // 1 is top, 2 the layer below it and so on, filters counted; 0 means that no layer asked has
    // the range.
    return (ret & BDRV_BLOCK_ALLOCATED) ? depth : 0;
}

// Filled by position in the entry points below, so a new or moved field means changing each of
// them.
typedef struct StatusCo {
    BlockDriverState *bs, *base;
    bool include_base;
    unsigned mode;
    int64_t offset, bytes;
    int64_t *pnum, *map;
    BlockDriverState **file;
    int *depth;
    int ret;
} StatusCo;

static void status_co_entry(void *o)
{
    StatusCo *c = (StatusCo *)o;
    c->ret = bdrv_co_common_block_status_above(c->bs, c->base, c->include_base, c->mode,
                                               c->offset, c->bytes, c->pnum, c->map, c->file,
                                               c->depth);
}

// Runs a query (fn, the chain query by default) from outside coroutines.
static int status_sync(StatusCo *c, void (*fn)(void *) = status_co_entry)
{
    // The query writes *pnum without testing it, so a caller that passes null gets a local one for
    // the length of the call.
    int64_t local_pnum;
    if (!c->pnum) {
        c->pnum = &local_pnum;
    }
    bool done = false;
    bdrv_run_co_in(c->bs, fn, c, &done);
    return c->ret;
}

int bdrv_block_status(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum,
                      int64_t *map, BlockDriverState **file)
{
    // The node below as excluded base confines the query to bs. Without one, base is null and the
    // walk ends for want of a child.
    BdrvChild *below = bdrv_filter_or_cow_child(bs);
    StatusCo c = {bs, below ? below->bs : nullptr, false, BDRV_BLOCK_MODE_PRECISE,
                  offset, bytes, pnum, map, file, nullptr, 0};
    return status_sync(&c);
}

int bdrv_block_status_above(BlockDriverState *bs, BlockDriverState *base, int64_t offset,
                            int64_t bytes, int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    StatusCo c = {bs, base, false, BDRV_BLOCK_MODE_PRECISE, offset, bytes, pnum, map, file,
                  nullptr, 0};
    return status_sync(&c);
}

int bdrv_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum)
{
    // bs as both top and included base asks this one layer.
    StatusCo c = {bs, bs, true, BDRV_BLOCK_MODE_ALLOCATION, offset, bytes, pnum, nullptr,
                  nullptr, nullptr, 0};
    int ret = status_sync(&c);
    return ret < 0 ? ret : !!(ret & BDRV_BLOCK_ALLOCATED);
}

int bdrv_is_allocated_above(BlockDriverState *top, BlockDriverState *base, bool include_base,
                            int64_t offset, int64_t bytes, int64_t *pnum)
{
    StatusCo c = {top, base, include_base, BDRV_BLOCK_MODE_ALLOCATION, offset, bytes, pnum,
                  nullptr, nullptr, nullptr, 0};
    // Runs the query that counts layers, so c->ret is a depth here and not a set of flags.
    return status_sync(&c, [](void *o) {
        StatusCo *c = (StatusCo *)o;
        c->ret = bdrv_co_is_allocated_above(c->bs, c->base, c->include_base, c->offset,
                                            c->bytes, c->pnum);
    });
}
