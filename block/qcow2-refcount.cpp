// qcow2 reference counts: reading and updating them, allocating clusters,
// growing the refcount table, and the consistency check with its repairs.
#include "block/qcow2.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include <utility>
#include <vector>

#include "util/error.h"
#include "util/memalign.h"

// Entry idx of a refcount block of entries 2^order bits wide.
static uint64_t rc_get_order(int order, const uint8_t *blk, uint64_t idx)
{
    switch (order) {
    // Entries narrower than a byte are packed from the low bits up. With order 1 and idx 5, bit is
    // 10, so the entry sits in byte 1, shifted by 2 and masked with 3.
    case 0: case 1: case 2: {
        uint64_t bit = idx << order;
        return (blk[bit / 8] >> (bit % 8)) & ((1u << (1 << order)) - 1);
    }
    case 3: return blk[idx];
    // Entries of 16 bits and wider are big-endian on disk, so they are put together byte by byte
    // here and swapped with GLib macros below.
    case 4: return ((uint64_t)blk[idx * 2] << 8) | blk[idx * 2 + 1];
    case 5: {
        uint32_t v;
        // memcpy is used because blk is a plain byte buffer, and reading it through a wider
        // pointer type would break aliasing and alignment rules.
        memcpy(&v, blk + idx * 4, 4);
        return GUINT32_FROM_BE(v);
    }
    default: {
        uint64_t v;
        memcpy(&v, blk + idx * 8, 8);
        return GUINT64_FROM_BE(v);
    }
    }
}

// Stores val in entry idx, the counterpart of rc_get_order. Bits of val beyond the entry width are
// cut off silently, so callers must check the range first, as update_refcount and
// walk_over_reftable do.
static void rc_set_order(int order, uint8_t *blk, uint64_t idx, uint64_t val)
{
    switch (order) {
    case 0: case 1: case 2: {
        uint64_t bit = idx << order;
        // The mask covers just this entry, so its neighbours in the same byte keep their values.
        // With order 2 and idx 3, bit is 12: byte 1 is changed under mask 0xf0 and entry 2 in the
        // low half stays.
        uint8_t mask = (uint8_t)(((1u << (1 << order)) - 1) << (bit % 8));
        blk[bit / 8] = (uint8_t)((blk[bit / 8] & ~mask) | ((val << (bit % 8)) & mask));
        break;
    }
    case 3: blk[idx] = (uint8_t)val; break;
    case 4: blk[idx * 2] = (uint8_t)(val >> 8); blk[idx * 2 + 1] = (uint8_t)val; break;
    case 5: {
        uint32_t v = GUINT32_TO_BE((uint32_t)val);
        memcpy(blk + idx * 4, &v, 4);
        break;
    }
    default: {
        uint64_t v = GUINT64_TO_BE(val);
        memcpy(blk + idx * 8, &v, 8);
        break;
    }
    }
}

// Reads with the width the image uses now. Code that builds blocks of another width has to call
// the _order variants with its own order.
static uint64_t rc_get(Qcow2State *s, const uint8_t *blk, uint64_t idx)
{
    return rc_get_order(s->refcount_order, blk, idx);
}

static void rc_set(Qcow2State *s, uint8_t *blk, uint64_t idx, uint64_t val)
{
    rc_set_order(s->refcount_order, blk, idx, val);
}

// Byte range [*first, *end) of the entries [i0, i1] of a block.
static void rc_byte_span(Qcow2State *s, uint64_t i0, uint64_t i1, uint64_t *first, uint64_t *end)
{
    *first = (i0 << s->refcount_order) / 8;
    *end = (((i1 + 1) << s->refcount_order) + 7) / 8;
}

// Fetches the refcount block named by a table entry through the refcount cache. The caller must
// make sure table_index is within the table. A missing block is not an error: the result is 0 with
// *block_offset 0, and *blk is then left unset, so callers test the offset before touching the
// block.
static int load_refblock(BlockDriverState *bs, uint64_t table_index, uint64_t *block_offset,
                         uint8_t **blk)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t off = s->refcount_table[table_index] & REFT_OFFSET_MASK;
    if (!off) {
        *block_offset = 0;
        return 0;
    }
    // Blocks occupy whole clusters, so a table entry with low offset bits set cannot name one. It
    // is reported as corruption instead of being rounded down to some other cluster.
    if (off & (s->cluster_size - 1)) {
        qcow2_signal_corruption(bs, true, off, -1,
                                "Refblock offset %#llx unaligned (reftable index: %#llx)",
                                (unsigned long long)off, (unsigned long long)table_index);
        return -EIO;
    }
    *block_offset = off;
    return qcow2_cache_get(bs, &s->refcount_cache, off, true, blk);
}

// Looks up the stored count of one cluster. Clusters past the end of the table, and clusters whose
// block does not exist, count as 0, which means free; the allocator relies on this to search
// beyond the area counted so far.
int qcow2_get_refcount(BlockDriverState *bs, int64_t cluster_index, uint64_t *refcount)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // The high bits of the cluster number choose the table entry and the low bits the place in the
    // block. With 64 KiB clusters and 16-bit counts, refcount_block_bits is 15, so cluster 40000
    // is entry 7232 of block 1.
    uint64_t ti = (uint64_t)cluster_index >> s->refcount_block_bits;
    *refcount = 0;
    if (ti >= s->refcount_table_size) {
        return 0;
    }
    uint64_t boff;
    uint8_t *blk;
    int ret = load_refblock(bs, ti, &boff, &blk);
    // One exit serves two cases: a negative ret is an error, while a missing block gives ret 0
    // with *refcount still 0 from above.
    if (ret < 0 || !boff) {
        return ret;
    }
    *refcount = rc_get(s, blk, cluster_index & ((INT64_C(1) << s->refcount_block_bits) - 1));
    return 0;
}

// Declared early because the functions call each other in a circle: create_refblock grows the
// table, and growing it counts clusters through qcow2_update_refcount, which may come back to
// create_refblock.
static int grow_refcount_table(BlockDriverState *bs, uint64_t min_entries);

// Creates the missing refcount block of table entry b at the first cluster
// it covers: with no block, every cluster it covers is free.
static int create_refblock(BlockDriverState *bs, uint64_t b)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // Growing the table makes room for entry b but need not create block b itself. Callers
    // therefore look the entry up again after success and may end up here a second time.
    if (b >= s->refcount_table_size) {
        return grow_refcount_table(bs, b + 1);
    }
    // With 64 KiB clusters and 16-bit counts a block covers 32768 clusters, or 2 GiB, so block 3
    // would be placed at 6 GiB.
    uint64_t off = b << (s->refcount_block_bits + s->cluster_bits);
    // Block 0 would land on cluster 0, which holds the image header. A missing entry 0 therefore
    // cannot be filled this way and is treated as corruption.
    if (off == 0) {
        qcow2_signal_corruption(bs, true, 0, s->cluster_size,
                                "Preventing invalid allocation of refcount block at offset 0");
        return -EIO;
    }
    int ret = qcow2_pre_write_overlap_check(bs, 0, off, s->cluster_size);
    if (ret < 0) {
        return ret;
    }
    uint8_t *blk;
    ret = qcow2_cache_get(bs, &s->refcount_cache, off, false, &blk);
    if (ret < 0) {
        return ret;
    }
    // The block lies in the first cluster it covers, so entry 0 is its own count.
    rc_set(s, blk, 0, 1);
    ret = bdrv_co_pwrite(bs->file, off, s->cluster_size, blk, BDRV_REQ_NONE);
    if (ret < 0) {
        // Without this the cache would keep a block that no table entry names.
        qcow2_cache_drop(&s->refcount_cache, off);
        return ret;
    }
    uint64_t be = GUINT64_TO_BE(off);
    // The table entry is written after the block, so it is not issued at all when writing the
    // block has failed.
    ret = bdrv_co_pwrite(bs->file, s->refcount_table_offset + b * 8, 8, &be, BDRV_REQ_NONE);
    if (ret < 0) {
        qcow2_cache_drop(&s->refcount_cache, off);
        return ret;
    }
    // The table in memory changes only after both writes succeeded, so a failure leaves the entry
    // missing and a later call can try again.
    s->refcount_table[b] = off;
    qcow2_update_max_refcount_table_index(s);
    return 0;
}

// Creates the missing refcount block of table entry b in a cluster
// allocated outside the area it covers: a run of clusters that crosses
// into that area must not be split by the block.
static int create_refblock_elsewhere(BlockDriverState *bs, uint64_t b)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // A single cluster cannot cross from one area into the next, so qcow2_find_free_clusters takes
    // its create_refblock path here and does not come back into this function.
    int64_t off = qcow2_alloc_clusters(bs, s->cluster_size);
    if (off < 0) {
        return (int)off;
    }
    if (s->refcount_table[b]) {
        // The allocation needed this very block and made it.
        qcow2_free_clusters(bs, off, s->cluster_size);
        return 0;
    }
    // The allocator returns a run only when the blocks covering it exist. Had the cluster come
    // from area b, block b would exist by now and the test above would have returned.
    assert(((uint64_t)off >> (s->refcount_block_bits + s->cluster_bits)) != b);
    int ret = qcow2_pre_write_overlap_check(bs, 0, off, s->cluster_size);
    uint8_t *blk = nullptr;
    if (ret >= 0) {
        ret = qcow2_cache_get(bs, &s->refcount_cache, (uint64_t)off, false, &blk);
    }
    if (ret >= 0) {
        ret = bdrv_co_pwrite(bs->file, off, s->cluster_size, blk, BDRV_REQ_NONE);
    }
    // The block's own count reaches the disk before the table names it.
    if (ret >= 0) {
        ret = qcow2_sync_barrier(bs, &s->refcounts_unsynced);
    }
    if (ret >= 0) {
        uint64_t be = GUINT64_TO_BE((uint64_t)off);
        ret = bdrv_co_pwrite(bs->file, s->refcount_table_offset + b * 8, 8, &be, BDRV_REQ_NONE);
    }
    // Each step above runs only if the ones before it succeeded, so any failure arrives here with
    // the first error. The cluster was already counted by the allocation and has to be given back.
    if (ret < 0) {
        qcow2_cache_drop(&s->refcount_cache, (uint64_t)off);
        qcow2_free_clusters(bs, off, s->cluster_size);
        return ret;
    }
    // This block holds no count for itself: the count is in the block of the area the cluster came
    // from. qcow2_shrink_reftable has to take that into account.
    s->refcount_table[b] = (uint64_t)off;
    qcow2_update_max_refcount_table_index(s);
    return 0;
}

// Once a new refcount table is on disk, makes it durable and only then
// points the header at it (offset and length in clusters, in one write).
static int point_header_at_reftable(BlockDriverState *bs, uint64_t offset, uint32_t clusters)
{
    // Without this flush the header could reach the disk before the table and blocks it names, and
    // a crash in between would leave it pointing at old contents.
    int ret = bdrv_co_flush(bs->file->bs);
    if (ret < 0) {
        return ret;
    }
    // Bytes 48 to 59 of a qcow2 header hold the table offset (8 bytes) and its length in clusters
    // (4 bytes), both big-endian. Written together, the offset of one table is not paired with the
    // length of another by a failure between two writes.
    uint8_t hdr[12];
    uint64_t off_be = GUINT64_TO_BE(offset);
    uint32_t cl_be = GUINT32_TO_BE(clusters);
    memcpy(hdr, &off_be, 8);
    memcpy(hdr + 8, &cl_be, 4);
    return bdrv_co_pwrite(bs->file, 48, 12, hdr, BDRV_REQ_FUA);
}

// Places a larger refcount table, and blocks for the clusters it takes, after
// the end of everything in use; the old table is freed afterwards.
static int grow_refcount_table(BlockDriverState *bs, uint64_t min_entries)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int cb = s->cluster_bits, rbb = s->refcount_block_bits;
    int64_t len = bdrv_co_getlength(bs->file->bs);
    if (len < 0) {
        return (int)len;
    }
    // E is the first cluster past both the end of the file, rounded up, and the allocator's search
    // position. The new structures go there because the old table may have no room to count
    // clusters allocated in the usual way.
    uint64_t E = MAX((uint64_t)((len + s->cluster_size - 1) >> cb), (uint64_t)s->free_cluster_index);
    // The table at least doubles and fills at least one cluster, so growing stays rare. With 64
    // KiB clusters the minimum is 8192 entries.
    uint64_t new_entries = MAX(min_entries, MAX((uint64_t)s->refcount_table_size * 2,
                                                (uint64_t)s->cluster_size / 8));
    // The limit may cut back the doubling but not the entries asked for; if those alone exceed it,
    // the next test fails the call.
    new_entries = MAX(min_entries, MIN(new_entries, (uint64_t)QCOW_MAX_REFTABLE_BYTES / 8));
    if (new_entries > QCOW_MAX_REFTABLE_BYTES / 8 ||
        (E >> rbb) >= QCOW_MAX_REFTABLE_BYTES / 8) {
        return -EFBIG;
    }
    uint64_t nt, nb;
    auto missing = [&](uint64_t idx) {
        return idx >= s->refcount_table_size || !s->refcount_table[idx];
    };
    // The sizes depend on each other: the table takes nt clusters, the clusters at E may need nb
    // new blocks, these blocks take clusters too, and all of them may reach an area the table has
    // no entry for. The loops repeat until nothing changes.
    for (;;) {
        nt = (new_entries * 8 + s->cluster_size - 1) >> cb;
        nb = 0;
        for (;;) {
            // Suppose rbb is 15, E is 32767, nt is 2 and block 0 exists. The first round ends at
            // 32769 and finds area 1 without a block, so nb becomes 1. The second round ends at
            // 32770, finds the same count and stops.
            uint64_t end = E + nt + nb, count = 0;
            for (uint64_t idx = E >> rbb; idx <= (end - 1) >> rbb; idx++) {
                count += missing(idx);
            }
            if (count == nb) {
                break;
            }
            nb = count;
        }
        // The table needs an entry for the last area the new structures touch. If it is too short
        // it is enlarged, which can raise nt, so both sizes are worked out again.
        uint64_t needed = ((E + nt + nb - 1) >> rbb) + 1;
        if (needed <= new_entries) {
            break;
        }
        new_entries = needed;
        if (new_entries > QCOW_MAX_REFTABLE_BYTES / 8) {
            return -EFBIG;
        }
    }
    // The last table cluster is used in full. With 64 KiB clusters, 8193 entries need two clusters
    // and become 16384. This rounding can pass the limit, hence the second check.
    new_entries = (nt << cb) / 8;
    if (new_entries * 8 > QCOW_MAX_REFTABLE_BYTES) {
        return -EFBIG;
    }
    uint64_t *table = g_new0(uint64_t, new_entries);
    // The copy fits because create_refblock asks for more entries than the old table has. Entries
    // past the old ones stay 0, meaning no block.
    memcpy(table, s->refcount_table, (size_t)s->refcount_table_size * 8);
    bool *is_new = g_new0(bool, new_entries);
    uint64_t j = 0, end = E + nt + nb;
    for (uint64_t idx = E >> rbb; idx <= (end - 1) >> rbb; idx++) {
        if (missing(idx)) {
            // From E on, the table takes the first nt clusters and the new blocks follow in the
            // order of the areas they cover.
            table[idx] = (E + nt + j++) << cb;
            is_new[idx] = true;
        }
    }
    int ret = 0;
    uint8_t *buf = (uint8_t *)yavo_memalign(4096, s->cluster_size);
    for (uint64_t idx = E >> rbb; idx <= (end - 1) >> rbb && ret >= 0; idx++) {
        if (!is_new[idx]) {
            continue;
        }
        memset(buf, 0, s->cluster_size);
        // An area without a block had no cluster in use, so the only counts a new block needs are
        // those of the new structures inside its area. Both ends are clipped, since the run may
        // begin before the area or go on past it.
        for (uint64_t c = MAX(E, idx << rbb); c < MIN(end, (idx + 1) << rbb); c++) {
            rc_set(s, buf, c & ((UINT64_C(1) << rbb) - 1), 1);
        }
        // The block is written directly to the file, so a cached copy from an earlier use of this
        // offset would be stale.
        qcow2_cache_drop(&s->refcount_cache, table[idx]);
        ret = bdrv_co_pwrite(bs->file, table[idx], s->cluster_size, buf, BDRV_REQ_NONE);
    }
    yavo_vfree(buf);
    uint64_t *be = g_new0(uint64_t, new_entries);
    for (uint64_t i = 0; i < new_entries; i++) {
        be[i] = GUINT64_TO_BE(table[i]);
    }
    // The order is blocks, table, header. Until the header write, the image on disk still uses the
    // old table.
    if (ret >= 0) {
        ret = bdrv_co_pwrite(bs->file, E << cb, nt << cb, be, BDRV_REQ_NONE);
    }
    g_free(be);
    if (ret >= 0) {
        ret = point_header_at_reftable(bs, E << cb, (uint32_t)nt);
    }
    // The table in memory is still the old one, and no existing block has counted the new clusters
    // yet, so there are no counts to give back.
    if (ret < 0) {
        g_free(table);
        g_free(is_new);
        return ret;
    }
    // The place and size of the old table are saved before the fields are overwritten, because it
    // can be freed only after the new table is in use.
    uint64_t old_off = s->refcount_table_offset;
    uint64_t old_clusters = ((uint64_t)s->refcount_table_size * 8 + s->cluster_size - 1) >> cb;
    g_free(s->refcount_table);
    s->refcount_table = table;
    s->refcount_table_size = (uint32_t)new_entries;
    qcow2_update_max_refcount_table_index(s);
    s->refcount_table_offset = E << cb;
    // The clusters of the new structures that existing blocks count.
    for (uint64_t c = E; c < end && ret >= 0; c++) {
        if (!is_new[c >> rbb]) {
            // This goes through the new table already. The call finds a block for each of these
            // clusters, since clusters in areas with a new block are skipped, so it does not start
            // another growth.
            ret = qcow2_update_refcount(bs, c << cb, s->cluster_size, 1);
        }
    }
    g_free(is_new);
    // Freed last, when neither the header nor the memory state refers to it any more. An offset of
    // 0 means there was no table to free.
    if (ret >= 0 && old_off) {
        qcow2_free_clusters(bs, old_off, old_clusters << cb);
    }
    return ret;
}

// Flushes the file if the given flag says that writes which others depend on may not be durable
// yet. update_refcount sets refcounts_unsynced when it raises counts on disk and passes
// tables_unsynced before it lowers any. The flag is cleared only after a successful flush, so a
// failed one is tried again by the next caller.
int qcow2_sync_barrier(BlockDriverState *bs, bool *unsynced)
{
    if (!*unsynced) {
        return 0;
    }
    int ret = bdrv_co_flush(bs->file->bs);
    if (ret >= 0) {
        *unsynced = false;
    }
    return ret;
}

// Changes the count of every cluster of [offset, offset + length). On a
// failure part-way the clusters already changed are changed back, so the
// range keeps the counts it had; DISCARD passes counts that reach 0 down as
// discards (never while changing counts back).
static int update_refcount(BlockDriverState *bs, int64_t offset, int64_t length, int64_t addend,
                           bool discard)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // Callers may pass an empty range. Without this test, last would be computed from offset - 1
    // and could name a cluster outside the range.
    if (length <= 0) {
        return 0;
    }
    if (addend < 0) {
        // A count drops only once no table on disk names the cluster any
        // more: changed tables are written and flushed first.
        int ret = qcow2_cache_write(bs, &s->l2_cache);
        if (ret >= 0) {
            ret = qcow2_sync_barrier(bs, &s->tables_unsynced);
        }
        if (ret < 0) {
            return ret;
        }
    }
    // With lazy refcounts the change stays in the cache; the dirty bit on
    // disk says the counts there may be stale.
    bool lazy = s->use_lazy_refcounts && !bs->read_only;
    if (lazy) {
        int ret = qcow2_mark_dirty(bs);
        if (ret < 0) {
            return ret;
        }
    }
    int cb = s->cluster_bits, rbb = s->refcount_block_bits;
    // Both ends are cluster numbers and last is included, so offset and length need no alignment.
    // qcow2_alloc_bytes uses this by passing a length of 1 to change a single cluster.
    uint64_t first = (uint64_t)offset >> cb, last = (uint64_t)(offset + length - 1) >> cb;
    // Runs of clusters whose count reached 0, to discard in the file.
    std::vector<std::pair<uint64_t, uint64_t>> pending;
    uint64_t dis_start = 0, dis_len = 0;
    uint64_t c = first;
    // Gives back the change of [first, upto) and returns RET.
    auto fail = [&](int ret, uint64_t upto) {
        // The length is chosen so that the nested call stops at cluster upto - 1. With 64 KiB
        // clusters, offset 0x18000 and upto 3, it is 0x18000, which covers clusters 1 and 2. The
        // nested result is ignored: the caller learns of the first error.
        if (upto > first) {
            update_refcount(bs, offset, (int64_t)(upto << cb) - offset, -addend, false);
        }
        return ret;
    };
    while (c <= last) {
        uint64_t ti = c >> rbb;
        uint64_t boff = 0;
        uint8_t *blk;
        // An entry past the end of the table leaves boff at 0 and is handled like a missing block,
        // so the code below either grows the table or rejects the change.
        int ret = ti < s->refcount_table_size ? load_refblock(bs, ti, &boff, &blk) : 0;
        if (ret < 0) {
            return fail(ret, c);
        }
        // With no block the count is 0 already, so it cannot be lowered. To raise it, the block is
        // created first.
        if (!boff) {
            if (addend < 0) {
                return fail(-EINVAL, c);
            }
            ret = create_refblock(bs, ti);
            if (ret < 0) {
                return fail(ret, c);
            }
            // c has not moved, so the same area is looked up again. This is needed because
            // create_refblock may have grown the table without making this block.
            continue;
        }
        if (!qcow2_cluster_in_file(bs, boff)) {
            qcow2_signal_corruption(bs, true, (int64_t)boff, s->cluster_size,
                                    "Refblock offset %#llx beyond the end of the image file (reftable index: %#llx)",
                                    (unsigned long long)boff, (unsigned long long)ti);
            return -EIO;
        }
        uint64_t mask = (UINT64_C(1) << rbb) - 1;
        // Each round handles the part of the range that lies in one block. With rbb 15 and
        // clusters 32760 to 32775, the first round changes entries 32760 to 32767 of block 0 and
        // the second entries 0 to 7 of block 1.
        uint64_t i0 = c & mask, i1 = MIN(last, (ti << rbb) + mask) & mask;
        for (uint64_t i = i0; i <= i1; i++) {
            uint64_t v = rc_get(s, blk, i);
            // A count may neither drop below 0 nor exceed what the entry can hold. With 16-bit
            // counts, a cluster at 65535 refuses one more reference. The comparison subtracts from
            // refcount_max because v + addend could wrap around with 64-bit counts.
            if ((addend < 0 && v < (uint64_t)-addend) ||
                (addend > 0 && s->refcount_max - v < (uint64_t)addend)) {
                // Undo what this block already took, then the blocks before.
                for (uint64_t k = i0; k < i; k++) {
                    // These changes were made in the cached block alone and have not been written,
                    // so restoring the entries there is enough. The blocks before this one are
                    // finished and need the full undo in fail.
                    rc_set(s, blk, k, rc_get(s, blk, k) - addend);
                }
                return fail(-EINVAL, c);
            }
            // The sum is unsigned and wraps, which still gives the right result for a negative
            // addend: 3 plus -1 is 2.
            rc_set(s, blk, i, v + addend);
            uint64_t cl = (ti << rbb) + i;
            // Neighbouring clusters are joined so that the file gets few, larger discards. If
            // clusters 10, 11, 12 and 20 are freed, the run {10, 3} is stored when 20 arrives, and
            // {20, 1} after the loop.
            if (v + addend == 0 && addend < 0 && discard && s->discard_passthrough[s->free_discard_type]) {
                if (dis_len && dis_start + dis_len == cl) {
                    dis_len++;
                } else if (!dis_len) {
                    dis_start = cl;
                    dis_len = 1;
                } else {
                    pending.push_back({dis_start, dis_len});
                    dis_start = cl;
                    dis_len = 1;
                }
            }
            if (v + addend == 0) {
                if (s->free_byte_offset && ((uint64_t)s->free_byte_offset >> cb) == cl) {
                    // Compressed data is never packed into a cluster given back.
                    s->free_byte_offset = 0;
                }
                // The cluster may soon be handed out for something else, so tables cached under
                // its offset must not be found or written back later.
                qcow2_cache_drop(&s->l2_cache, cl << cb);
                qcow2_cache_drop(&s->refcount_cache, cl << cb);
                // free_cluster_index is where the search for free clusters starts, and nothing
                // below it is looked at. It has to move down when a lower cluster becomes free, or
                // that space would not be found again.
                if ((int64_t)cl < s->free_cluster_index) {
                    s->free_cluster_index = cl;
                }
            }
        }
        if (lazy) {
            // Held in the cache; the image is dirty until it is written.
            qcow2_cache_mark_dirty(&s->refcount_cache, blk);
        } else {
            uint64_t fb, eb;
            // Only the bytes holding changed entries are written. For entries 10 to 12 of 16 bits
            // that is bytes 20 to 25; for one-bit entries 3 to 9 it is bytes 0 and 1, since both
            // ends are widened to whole bytes.
            rc_byte_span(s, i0, i1, &fb, &eb);
            ret = bdrv_co_pwrite(bs->file, boff + fb, eb - fb, blk + fb, BDRV_REQ_NONE);
            if (ret < 0) {
                // The cached block holds counts that did not reach the file. Dropping it discards
                // this round's changes, so fail has to undo only the clusters before c.
                qcow2_cache_drop(&s->refcount_cache, boff);
                return fail(ret, c);
            }
            // A raised count must be durable before a table on disk refers to the cluster; the
            // flag makes the next qcow2_sync_barrier flush. Lowered counts need no such order, as
            // a count that is too high merely leaks space.
            if (addend > 0) {
                s->refcounts_unsynced = true;
            }
        }
        c = (ti << rbb) + i1 + 1;
    }
    // The loop stores a run only when another one starts, so the last run is still open here.
    if (dis_len) {
        pending.push_back({dis_start, dis_len});
    }
    // Clusters nothing refers to any more are given back to the storage
    // too; a failed discard only leaves the space in use.
    for (auto &d : pending) {
        // Discards wait until each count in the range is changed. Had one failed, fail would have
        // returned earlier, with the counts restored and the data still in place.
        bdrv_co_pdiscard(bs->file, (int64_t)(d.first << cb), (int64_t)(d.second << cb));
    }
    return 0;
}

int qcow2_update_refcount(BlockDriverState *bs, int64_t offset, int64_t length, int64_t addend)
{
    return update_refcount(bs, offset, length, addend, true);
}

int qcow2_mark_dirty(BlockDriverState *bs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // The bit is written once; later lazy changes find it set and cost no further write or flush.
    if (s->incompatible_features & QCOW2_INCOMPAT_DIRTY) {
        return 0;
    }
    // The incompatible feature field exists only in headers of version 3 and later, so lazy
    // refcounts cannot be used with older images.
    assert(s->qcow_version >= 3);
    uint64_t be = GUINT64_TO_BE(s->incompatible_features | QCOW2_INCOMPAT_DIRTY);
    // The feature field is a big-endian 64-bit value at byte 72 of the header. It is updated
    // directly instead of rewriting the whole header.
    int ret = bdrv_co_pwrite(bs->file, 72, 8, &be, BDRV_REQ_NONE);
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    if (ret < 0) {
        return ret;
    }
    // Only once the bit is on disk may counts be held back.
    s->incompatible_features |= QCOW2_INCOMPAT_DIRTY;
    // Records that this node set the bit, which is what permits qcow2_mark_clean to clear it
    // again.
    s->lazy_dirty = true;
    return 0;
}

// Writes the held L2 tables and refcount blocks to the file without flushing. The second cache is
// written even if the first one fails, so as much as possible gets out, and the first error is the
// one returned.
int qcow2_write_caches(BlockDriverState *bs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int ret = qcow2_cache_write(bs, &s->l2_cache);
    int ret2 = qcow2_cache_write(bs, &s->refcount_cache);
    return ret < 0 ? ret : ret2;
}

int qcow2_flush_caches(BlockDriverState *bs)
{
    int ret = qcow2_write_caches(bs);
    if (ret < 0) {
        return ret;
    }
    // Writing the caches hands the data to the file; this flush makes it durable. It is skipped
    // when a write failed, so success means both steps were done.
    return bdrv_co_flush(bs->file->bs);
}

// Clears the dirty bit this node set for lazy refcounts, once every held
// count is on disk. A bit found set at open is left alone: only a repair
// clears it.
int qcow2_mark_clean(BlockDriverState *bs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (!s->lazy_dirty || !(s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        return 0;
    }
    // The counts must be durable before the bit goes away. In the other order, a crash could leave
    // an image that claims correct counts while the file still has old ones.
    int ret = qcow2_flush_caches(bs);
    if (ret < 0) {
        return ret;
    }
    s->incompatible_features &= ~(uint64_t)QCOW2_INCOMPAT_DIRTY;
    s->lazy_dirty = false;
    ret = qcow2_update_header(bs);
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    return ret;
}

// Finds size bytes of contiguous free clusters, makes sure the blocks that will count them exist,
// and returns the byte offset of the run. Nothing is reserved: the counts are still 0, so the
// caller has to raise them before the next search, as qcow2_alloc_clusters does.
int64_t qcow2_find_free_clusters(BlockDriverState *bs, int64_t size)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int cb = s->cluster_bits, rbb = s->refcount_block_bits;
    int64_t n = (size + s->cluster_size - 1) >> cb;
    assert(n > 0);
    for (;;) {
        // c walks over the clusters, run is the number of free ones in a row so far, and start is
        // where that row began.
        int64_t c = s->free_cluster_index, start = c, run = 0;
        bool first_free_seen = false;
        while (run < n) {
            uint64_t rc;
            int ret = qcow2_get_refcount(bs, c, &rc);
            if (ret < 0) {
                return ret;
            }
            if (rc == 0) {
                if (!first_free_seen) {
                    // The first free cluster becomes the new search start, even if its run turns
                    // out too short. With the index at 5, clusters 5 and 7 in use and two clusters
                    // wanted, the index moves to 6 and the result is cluster 8.
                    s->free_cluster_index = c;
                    first_free_seen = true;
                }
                if (run == 0) {
                    start = c;
                }
                run++;
            } else {
                run = 0;
            }
            c++;
            // Limits the search to offsets of 56 bits. Since clusters past the table read as free,
            // the search otherwise ends as soon as a long enough run is found.
            if (c > (INT64_C(1) << (56 - cb))) {
                return -EFBIG;
            }
        }
        bool created = false;
        // A block placed at the start of the area it covers would split a
        // run that reaches into that area from the one before.
        bool spans = ((uint64_t)start >> rbb) != ((uint64_t)(start + n - 1) >> rbb);
        // Each area the run touches needs a block before the run is returned. At most one block is
        // created per round, because creating it can change which clusters are free.
        for (uint64_t b = (uint64_t)start >> rbb; b <= (uint64_t)(start + n - 1) >> rbb; b++) {
            if (b >= s->refcount_table_size || !s->refcount_table[b]) {
                // With rbb 15, a run of four clusters from 32766 reaches into area 1, and a block
                // at 32768 would cut it in two, so that block goes elsewhere. An entry past the
                // table goes to create_refblock, which grows the table first.
                int ret = spans && b < s->refcount_table_size ? create_refblock_elsewhere(bs, b)
                                                              : create_refblock(bs, b);
                if (ret < 0) {
                    return ret;
                }
                created = true;
                break;
            }
        }
        if (created) {
            // The new block or table may have taken clusters of the run just found, so the search
            // starts over with the current counts.
            continue;
        }
        return start << cb;
    }
}

// Finds a free run and gives each of its clusters a count of 1. The clusters are not written, so
// they hold whatever the file had there. If counting fails, update_refcount restores what it
// changed and there is nothing to free here.
int64_t qcow2_alloc_clusters(BlockDriverState *bs, int64_t size)
{
    int64_t off = qcow2_find_free_clusters(bs, size);
    if (off < 0) {
        return off;
    }
    int ret = qcow2_update_refcount(bs, off, size, 1);
    if (ret < 0) {
        return ret;
    }
    qcow2_skip_allocated(bs, off, size);
    return off;
}

// Moves the search start past a run that was just taken, but only if the run began exactly there.
// If it began higher up, the start still points at a free cluster below the run, and skipping it
// would lose that space.
void qcow2_skip_allocated(BlockDriverState *bs, int64_t offset, int64_t size)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if ((offset >> s->cluster_bits) == s->free_cluster_index) {
        s->free_cluster_index = (offset + size + s->cluster_size - 1) >> s->cluster_bits;
    }
}

// Hands out space for pieces smaller than a cluster and packs several into one. free_byte_offset
// is the end of the last piece, or 0 if there is no cluster to go on with. A piece stays within
// one cluster, so it needs a single reference.
int64_t qcow2_alloc_bytes(BlockDriverState *bs, int size)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    assert(size > 0 && size < s->cluster_size);
    int64_t off = s->free_byte_offset;
    // An aligned offset means the last piece filled its cluster exactly and the next cluster
    // belongs to something else. With 64 KiB clusters, a piece of 0x1000 bytes at 0x1f000 still
    // fits; the offset becomes 0x20000, and the next call takes a new cluster.
    if (off && (off & (s->cluster_size - 1)) + size <= s->cluster_size &&
        (off & (s->cluster_size - 1))) {
        // The cluster gains one reference for each piece it holds.
        int64_t cluster = off & ~(s->cluster_size - 1);
        uint64_t rc = 0;
        int ret = qcow2_get_refcount(bs, cluster >> s->cluster_bits, &rc);
        // The cluster must still be in use and have room for one more reference. If it is full,
        // which happens quickly with narrow counts, the code falls through and starts a new
        // cluster.
        if (ret >= 0 && rc > 0 && rc < s->refcount_max) {
            ret = qcow2_update_refcount(bs, cluster, 1, 1);
            if (ret < 0) {
                return ret;
            }
            s->free_byte_offset = off + size;
            return off;
        }
        if (ret < 0) {
            return ret;
        }
    }
    off = qcow2_alloc_clusters(bs, s->cluster_size);
    if (off < 0) {
        return off;
    }
    // The allocation has set the count to 1, which stands for this first piece.
    s->free_byte_offset = off + size;
    return off;
}

// Takes one reference from each cluster of the range, so clusters shared with others stay in use.
// Failure is printed but not returned: callers carry on, and the clusters remain counted as leaked
// space.
void qcow2_free_clusters(BlockDriverState *bs, int64_t offset, int64_t size)
{
    int ret = qcow2_update_refcount(bs, offset, size, -1);
    if (ret < 0) {
        fprintf(stderr, "qcow2_free_clusters failed: %s\n", strerror(-ret));
    }
}

// ---------------------------------------------------------------------------
// Dropping refcount blocks that count nothing (after a shrink)

// One pass over the table: *dropped says whether a block went.
static int shrink_reftable_once(BlockDriverState *bs, bool *dropped)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    *dropped = false;
    int cb = s->cluster_bits, rbb = s->refcount_block_bits;
    // Blocks are judged and dropped by what the file holds.
    int wret = qcow2_cache_write(bs, &s->refcount_cache);
    if (wret < 0) {
        return wret;
    }
    // copy is the next table in disk byte order, where 0 marks a block to drop. At least one entry
    // is requested because GLib returns NULL for an empty allocation, which would look like a lack
    // of memory.
    uint64_t *copy = g_try_new0(uint64_t, MAX(s->refcount_table_size, 1u));
    if (!copy) {
        return -ENOMEM;
    }
    // The block's own count is cleared before the test for zeroes. That has to happen on a copy,
    // as the cached block must keep the real count.
    uint8_t *blk_copy = (uint8_t *)g_malloc(s->cluster_size);
    int ret = 0;
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        uint64_t boff;
        uint8_t *blk;
        ret = load_refblock(bs, i, &boff, &blk);
        if (ret < 0) {
            break;
        }
        if (!boff) {
            continue;
        }
        memcpy(blk_copy, blk, s->cluster_size);
        // A block that counts itself is unused when it counts only itself.
        uint64_t own = boff >> cb;
        if ((own >> rbb) == i) {
            rc_set(s, blk_copy, own & ((UINT64_C(1) << rbb) - 1), 0);
        }
        bool empty = true;
        for (int64_t k = 0; k < s->cluster_size && empty; k++) {
            empty = blk_copy[k] == 0;
        }
        if (!empty) {
            copy[i] = GUINT64_TO_BE(s->refcount_table[i]);
        }
    }
    g_free(blk_copy);
    if (ret < 0) {
        g_free(copy);
        return ret;
    }
    // The table on disk stops naming the blocks before their counts are lowered. A crash in
    // between leaks clusters but leaves no entry pointing at a cluster that counts as free.
    ret = bdrv_co_pwrite(bs->file, (int64_t)s->refcount_table_offset,
                         (int64_t)s->refcount_table_size * 8, copy, BDRV_REQ_FUA);
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        uint64_t off = s->refcount_table[i] & REFT_OFFSET_MASK;
        // Skips entries that had no block to begin with and those whose block is kept.
        if (!off || copy[i]) {
            continue;
        }
        // If the table write or an earlier count change failed, the remaining blocks still leave
        // the table in memory, but their counts are not touched.
        if (ret >= 0) {
            // The block's own count: in another block, or in itself.
            ret = qcow2_update_refcount(bs, (int64_t)off, s->cluster_size, -1);
        }
        *dropped = true;
        // Cleared after the count was lowered, because a block that counts itself must still be
        // found through this entry during that change.
        s->refcount_table[i] = 0;
        qcow2_cache_drop(&s->refcount_cache, off);
        if ((int64_t)(off >> cb) < s->free_cluster_index) {
            s->free_cluster_index = (int64_t)(off >> cb);
        }
    }
    g_free(copy);
    return ret;
}

int qcow2_shrink_reftable(BlockDriverState *bs)
{
    // A block placed in the area of another (so that a run of clusters
    // could cross into its own area) keeps that one counting until it
    // goes itself: passes repeat until none drops a block.
    bool dropped = true;
    int ret = 0;
    // Each further pass needs a block to have been dropped in the one before, and passes create
    // none, so the loop ends.
    while (ret >= 0 && dropped) {
        ret = shrink_reftable_once(bs, &dropped);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Changing the refcount width

typedef struct RefcountOrderChange {
    int new_order;
    // Number of counts in a block of the new width; differs from the old one, so new blocks do not
    // line up with old ones.
    uint64_t new_block_entries;
    // Offsets of the new blocks in host byte order, with 0 for an area whose counts are all zero
    // and which gets no block.
    uint64_t *new_table;
    uint64_t new_table_size;
    // The new block being filled in the current walk. It can pass new_table_size while the blocks
    // are empty, so users check it before indexing.
    uint64_t new_table_index;
    uint8_t *new_block;  // write walk only
    // Set when a walk allocated a block. The allocation changed old counts that the walk may have
    // passed already, so another walk is needed.
    bool new_allocation;
} RefcountOrderChange;

// The step of an allocating walk, run for each completed new block. It makes sure that a block
// with counts has a table entry and a cluster. Blocks given a cluster in an earlier walk keep it,
// so repeated walks add only what is still missing.
static int alloc_refblock(BlockDriverState *bs, RefcountOrderChange *ch, bool empty,
                          Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (empty) {
        return 0;
    }
    uint64_t i = ch->new_table_index;
    if (i >= ch->new_table_size) {
        uint64_t per_cluster = (uint64_t)s->cluster_size / 8;
        // Rounds the table up to whole clusters. With 8192 entries per cluster, index 8192 leads
        // to 16384 entries.
        uint64_t n = (i + 1 + per_cluster - 1) / per_cluster * per_cluster;
        if (n > 0x100000) {
            error_setg(errp, "This operation would make the refcount table grow beyond the "
                             "maximum size supported by YAVO, aborting");
            return -ENOTSUP;
        }
        // If this fails, the old array stays valid in ch->new_table, and the caller still needs it
        // to free the blocks allocated so far.
        uint64_t *t = g_try_renew(uint64_t, ch->new_table, n);
        if (!t) {
            error_setg(errp, "Failed to increase reftable buffer size");
            return -ENOMEM;
        }
        memset(t + ch->new_table_size, 0, (n - ch->new_table_size) * 8);
        ch->new_table = t;
        ch->new_table_size = n;
    }
    if (!ch->new_table[i]) {
        // This allocates in the old structure, which is still in force. The new block is thereby
        // counted there, and the next walk carries that count over into the new blocks.
        int64_t off = qcow2_alloc_clusters(bs, s->cluster_size);
        if (off < 0) {
            error_setg_errno(errp, (int)-off, "Failed to allocate refblock");
            return (int)off;
        }
        ch->new_table[i] = (uint64_t)off;
        ch->new_allocation = true;
    }
    return 0;
}

// The step of the writing walk, run for each completed new block. It writes new_block to the
// cluster the allocating walks chose and allocates nothing itself.
static int flush_refblock(BlockDriverState *bs, RefcountOrderChange *ch, bool empty,
                          Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t i = ch->new_table_index;
    if (i < ch->new_table_size && ch->new_table[i]) {
        uint64_t off = ch->new_table[i];
        int ret = qcow2_pre_write_overlap_check(bs, 0, (int64_t)off, s->cluster_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Overlap check failed");
            return ret;
        }
        ret = bdrv_co_pwrite(bs->file, (int64_t)off, s->cluster_size, ch->new_block,
                             BDRV_REQ_NONE);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write refblock");
            return ret;
        }
    } else {
        // A block without a cluster must hold no counts. If it did, the allocating walks would
        // have ended too early and these counts would be lost.
        assert(empty);
    }
    return 0;
}

// One pass over every count of the image in the old width: allocates the
// new blocks (no new_block buffer) or fills and writes them.
static int walk_over_reftable(BlockDriverState *bs, RefcountOrderChange *ch, uint64_t walk,
                              uint64_t walks, Qcow2ProgressCB *cb, void *opaque, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // The presence of the buffer decides the kind of walk. Both kinds go over the counts in the
    // same way, so they agree on which new block each count falls into.
    int (*op)(BlockDriverState *, RefcountOrderChange *, bool, Error **) =
        ch->new_block ? flush_refblock : alloc_refblock;
    int new_bits = 1 << ch->new_order;
    uint64_t old_entries = UINT64_C(1) << s->refcount_block_bits;
    uint8_t *old = (uint8_t *)g_malloc(s->cluster_size);
    // j is the place in the current new block and is kept from one old block to the next. With 64
    // KiB clusters, going from 16 to 32 bits turns each old block of 32768 counts into two new
    // ones; going to 8 bits merges two old blocks into one.
    uint64_t j = 0;
    bool empty = true;
    int ret = 0;
    // Taken once for the progress figures. Allocations during the walk may enlarge the real table,
    // and the loop follows it, but the total reported for this walk should not move.
    uint64_t table_size = s->refcount_table_size;
    for (uint64_t i = 0; i < s->refcount_table_size && ret >= 0; i++) {
        cb(bs, (int64_t)(walk * table_size + i), (int64_t)(walks * table_size), opaque);
        uint64_t off = s->refcount_table[i] & REFT_OFFSET_MASK;
        if (off) {
            if (off & (uint64_t)(s->cluster_size - 1)) {
                qcow2_signal_corruption(bs, true, (int64_t)off, -1,
                                        "Refblock offset %#llx unaligned (reftable index: %#llx)",
                                        (unsigned long long)off, (unsigned long long)i);
                error_setg(errp, "Image is corrupt (unaligned refblock offset)");
                ret = -EIO;
                break;
            }
            uint64_t boff;
            uint8_t *blk;
            ret = load_refblock(bs, i, &boff, &blk);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Failed to retrieve refblock");
                break;
            }
            // Allocations below may evict the cached block: work on a copy.
            memcpy(old, blk, s->cluster_size);
        }
        if (!off) {
            // No block: a run of zero counts, which the new blocks hold
            // already.
            for (uint64_t left = old_entries; left && ret >= 0;) {
                // A full block is handed over only when another count has to be placed. The last
                // one is therefore still pending at the end of the walk and is handled after the
                // loop.
                if (j == ch->new_block_entries) {
                    ret = op(bs, ch, empty, errp);
                    if (ret < 0) {
                        break;
                    }
                    ch->new_table_index++;
                    j = 0;
                    empty = true;
                    if (ch->new_block) {
                        memset(ch->new_block, 0, s->cluster_size);
                    }
                }
                // Goes forward in strides up to the end of the new block or of the old area,
                // whichever comes first, instead of one count at a time.
                uint64_t n = MIN(left, ch->new_block_entries - j);
                j += n;
                left -= n;
            }
            continue;
        }
        for (uint64_t k = 0; k < old_entries && ret >= 0; k++) {
            if (j == ch->new_block_entries) {
                ret = op(bs, ch, empty, errp);
                if (ret < 0) {
                    break;
                }
                ch->new_table_index++;
                j = 0;
                empty = true;
                if (ch->new_block) {
                    memset(ch->new_block, 0, s->cluster_size);
                }
            }
            uint64_t count = rc_get(s, old, k);
            // Going down to 8 bits, a count of 300 shifted by 8 leaves 1 and is refused. The test
            // for 64 bits avoids a shift by the full width, which C++ leaves undefined. Allocating
            // walks check this too, so the error shows up before a new block is written.
            if (new_bits < 64 && (count >> new_bits)) {
                error_setg(errp, "Cannot decrease refcount entry width to %i bits: Cluster at "
                                 "offset %#llx has a refcount of %llu",
                           new_bits, (unsigned long long)(((i << s->refcount_block_bits) + k)
                                                          << s->cluster_bits),
                           (unsigned long long)count);
                ret = -EINVAL;
                break;
            }
            if (ch->new_block) {
                rc_set_order(ch->new_order, ch->new_block, j, count);
            }
            j++;
            empty = empty && count == 0;
        }
    }
    g_free(old);
    // j is above 0 for a partly filled block and also for one that is exactly full, since full
    // blocks are handed over late.
    if (ret >= 0 && j > 0) {
        // The rest of the last block is zero already.
        ret = op(bs, ch, empty, errp);
        if (ret >= 0) {
            ch->new_table_index++;
        }
    }
    if (ret >= 0) {
        cb(bs, (int64_t)((walk + 1) * table_size), (int64_t)(walks * table_size), opaque);
    }
    return ret;
}

static int change_refcount_order(BlockDriverState *bs, int refcount_order, Qcow2ProgressCB *cb,
                                 void *opaque, Error **errp);

// The new structures are built from the counts on disk and every count
// changed meanwhile is written at once: nothing may be held back across
// the switch of widths.
int qcow2_change_refcount_order(BlockDriverState *bs, int refcount_order, Qcow2ProgressCB *cb,
                                void *opaque, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int ret = qcow2_write_caches(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write the metadata caches");
        return ret;
    }
    // The setting is switched off for the duration and restored whether the change worked or not.
    // The inner function has several exits, which is why this is done in a wrapper.
    bool lazy = s->use_lazy_refcounts;
    s->use_lazy_refcounts = false;
    ret = change_refcount_order(bs, refcount_order, cb, opaque, errp);
    s->use_lazy_refcounts = lazy;
    return ret;
}

static int change_refcount_order(BlockDriverState *bs, int refcount_order, Qcow2ProgressCB *cb,
                                 void *opaque, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    assert(s->qcow_version >= 3);
    assert(refcount_order >= 0 && refcount_order <= 6);
    RefcountOrderChange ch;
    memset(&ch, 0, sizeof(ch));
    ch.new_order = refcount_order;
    // A cluster has 8 times its size in bits, divided among entries of 2^order bits. With 64 KiB
    // clusters, order 4 gives 2^15 entries and order 6 gives 2^13.
    ch.new_block_entries = UINT64_C(1) << (s->cluster_bits - refcount_order + 3);
    int64_t area = 0;
    uint64_t area_entries = 0;
    uint64_t n = 0;
    int ret;
    // New blocks and the new table are allocated in the old structure, which raises counts there,
    // and these may fall into areas that had no new block. Walks repeat until one allocates
    // nothing; from then on the counts stay as they are for the writing walk.
    do {
        ch.new_allocation = false;
        ch.new_table_index = 0;
        // The number of walks is not known in advance, so the progress total assumes at least one
        // more allocating walk and the writing walk.
        ret = walk_over_reftable(bs, &ch, n, MAX(n + 2, (uint64_t)3), cb, opaque, errp);
        if (ret < 0) {
            goto fail;
        }
        ch.new_table_index = 0;
        if (ch.new_allocation) {
            // The table may have grown since its clusters were taken, so they are replaced by a
            // run of the current size. This changes counts as well, and the next walk picks that
            // up.
            if (area > 0) {
                qcow2_free_clusters(bs, area, (int64_t)area_entries * 8);
                area = 0;
            }
            area = qcow2_alloc_clusters(bs, (int64_t)ch.new_table_size * 8);
            if (area < 0) {
                ret = (int)area;
                // A negative area must not reach the cleanup, which takes any value above 0 as
                // clusters to free.
                area = 0;
                error_setg_errno(errp, -ret, "Failed to allocate the new reftable");
                goto fail;
            }
            // The size the area was allocated with. new_table_size may grow in a later walk that
            // fails, and the cleanup must free what was really taken.
            area_entries = ch.new_table_size;
        }
        n++;
    } while (ch.new_allocation);

    // Having this buffer turns the next walk into the writing one. It starts zeroed, and the walk
    // clears it again after each block.
    ch.new_block = (uint8_t *)yavo_memalign(4096, s->cluster_size);
    memset(ch.new_block, 0, s->cluster_size);
    ret = walk_over_reftable(bs, &ch, n, n + 1, cb, opaque, errp);
    if (ret < 0) {
        goto fail;
    }
    assert(!ch.new_allocation);
    ret = qcow2_pre_write_overlap_check(bs, 0, area, (int64_t)ch.new_table_size * 8);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Overlap check failed");
        goto fail;
    }
    {
        uint64_t *be = g_new(uint64_t, ch.new_table_size);
        for (uint64_t i = 0; i < ch.new_table_size; i++) {
            be[i] = GUINT64_TO_BE(ch.new_table[i]);
        }
        ret = bdrv_co_pwrite(bs->file, area, (int64_t)ch.new_table_size * 8, be, BDRV_REQ_NONE);
        g_free(be);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write the new reftable");
            goto fail;
        }
    }
    // The new structures are durable before the header names them.
    ret = bdrv_co_flush(bs->file->bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to flush the refblock cache");
        goto fail;
    }
    {
        int old_order = s->refcount_order;
        uint32_t old_size = s->refcount_table_size;
        uint64_t old_offset = s->refcount_table_offset;
        // The new values are put into the state before the call because qcow2_update_header is
        // given nothing but bs. The old ones are kept so that a failed header write can be undone
        // in memory.
        s->refcount_order = refcount_order;
        s->refcount_table_size = (uint32_t)ch.new_table_size;
        s->refcount_table_offset = (uint64_t)area;
        ret = qcow2_update_header(bs);
        if (ret < 0) {
            s->refcount_order = old_order;
            s->refcount_table_size = old_size;
            s->refcount_table_offset = old_offset;
            error_setg_errno(errp, -ret, "Failed to update the qcow2 header");
            goto fail;
        }
        // The old table is still needed to find the old blocks, so it is freed at the end of this
        // section.
        uint64_t *old_table = s->refcount_table;
        s->refcount_table = ch.new_table;
        qcow2_update_max_refcount_table_index(s);
        s->refcount_bits = 1 << refcount_order;
        s->refcount_max =
            s->refcount_bits == 64 ? UINT64_MAX : (UINT64_C(1) << s->refcount_bits) - 1;
        // With 64 KiB clusters, order 4 gives 16 bits, a maximum of 65535 and 15 block bits; order
        // 0 gives a maximum of 1 and 19 block bits. The largest count for 64 bits is set apart
        // above because shifting by 64 is undefined.
        s->refcount_block_bits = s->cluster_bits - (refcount_order - 3);
        // Cached blocks are in the old width.
        qcow2_cache_clear(&s->refcount_cache);
        // The old blocks and table freed below can lie anywhere, so the next search begins at the
        // start of the file.
        s->free_cluster_index = 0;
        // The old structures are counted by the new ones now: give them back.
        ret = 0;
        for (uint32_t i = 0; i < old_size; i++) {
            uint64_t off = old_table[i] & REFT_OFFSET_MASK;
            if (off) {
                // The image has already switched, so a failure here does not fail the operation:
                // qcow2_free_clusters prints it and the cluster stays as a leak.
                qcow2_free_clusters(bs, (int64_t)off, s->cluster_size);
            }
        }
        if (old_offset) {
            qcow2_free_clusters(bs, (int64_t)old_offset, (int64_t)old_size * 8);
        }
        g_free(old_table);
    }
    yavo_vfree(ch.new_block);
    return 0;

fail:
    // The old structures stay in force; everything new is given back.
    for (uint64_t i = 0; i < ch.new_table_size; i++) {
        // Index by index, since blocks that would have been empty have no cluster.
        if (ch.new_table[i]) {
            qcow2_free_clusters(bs, (int64_t)ch.new_table[i], s->cluster_size);
        }
    }
    if (area > 0) {
        qcow2_free_clusters(bs, area, (int64_t)area_entries * 8);
    }
    g_free(ch.new_table);
    if (ch.new_block) {
        yavo_vfree(ch.new_block);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Consistency check

typedef struct CheckState {
    BlockDriverState *bs;
    BdrvCheckResult *res;
    uint32_t *counts;  // saturates at the largest count the image can store
    // Length of counts. It starts as the file's clusters rounded up, and check_inc extends it when
    // a reference reaches just past them.
    int64_t nb_clusters;
    // File length at the start of the check, against which references are tested for lying outside
    // the file.
    int64_t file_len;
    BdrvCheckMode fix;
    bool active;  // walking the active L1 table
} CheckState;

// Adds one reference to every cluster the byte range touches. A range outside the file or a count
// at its maximum is recorded as corruption and the check goes on; only a lack of memory is
// returned as an error.
static int check_inc(CheckState *cs, int64_t offset, int64_t size)
{
    Qcow2State *s = (Qcow2State *)cs->bs->opaque;
    if (size <= 0) {
        return 0;
    }
    // The first tests keep the sum from overflowing. A range may end less than one cluster past
    // the file, since the last cluster need not be fully written: with 64 KiB clusters and a file
    // of 0x28000 bytes, a table at 0x20000 ends 0x8000 bytes past it and is accepted.
    if (offset < 0 || size > INT64_MAX - offset ||
        offset + size - cs->file_len >= s->cluster_size) {
        fprintf(stderr,
                "ERROR: counting reference for region exceeding the end of the file by one "
                "cluster or more: offset 0x%llx size 0x%llx\n",
                (unsigned long long)offset, (unsigned long long)size);
        cs->res->corruptions++;
        return 0;
    }
    for (int64_t c = offset >> s->cluster_bits; c <= (offset + size - 1) >> s->cluster_bits; c++) {
        if (c >= cs->nb_clusters) {
            int64_t n = c + 1;
            // The result goes into a separate variable because a failed call leaves the old array
            // valid, and the caller still frees it through cs->counts.
            uint32_t *grown = g_try_renew(uint32_t, cs->counts, n);
            if (!grown) {
                cs->res->check_errors++;
                return -ENOMEM;
            }
            cs->counts = grown;
            memset(cs->counts + cs->nb_clusters, 0, (n - cs->nb_clusters) * sizeof(uint32_t));
            cs->nb_clusters = n;
        }
        // Stops at the largest value both the image and this 32-bit array can hold, so a count
        // does not wrap round to a small number and make a used cluster look free.
        if (cs->counts[c] >= MIN(s->refcount_max, (uint64_t)UINT32_MAX)) {
            fprintf(stderr, "ERROR: overflow cluster offset=0x%llx\n",
                    (unsigned long long)(c << s->cluster_bits));
            cs->res->corruptions++;
            continue;
        }
        cs->counts[c]++;
    }
    return 0;
}

// Checks one L2 table as stored in the file and counts the clusters its entries refer to. stats is
// set for the active tables only, so snapshots do not add to the allocation figures. prev_end
// carries the end of the last data cluster from one table to the next, which lets fragmentation be
// judged across tables.
static int check_l2(CheckState *cs, uint64_t l2_offset, bool stats, uint64_t *prev_end)
{
    BlockDriverState *bs = cs->bs;
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t *l2 = (uint64_t *)yavo_memalign(4096, s->cluster_size);
    int ret = bdrv_co_pread(bs->file, l2_offset, s->cluster_size, l2, BDRV_REQ_NONE);
    if (ret < 0) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l2\n");
        cs->res->check_errors++;
        yavo_vfree(l2);
        return ret;
    }
    int esize = l2_entry_bytes(s);
    for (int64_t i = 0; i < s->l2_size; i++) {
        // Entries take 8 bytes, or 16 with subclusters, where the second word is the allocation
        // bitmap. Dividing by 8 gives the step in words.
        uint64_t e = GUINT64_FROM_BE(l2[i * (esize / 8)]);
        uint64_t bm = has_subclusters(s) ? GUINT64_FROM_BE(l2[i * 2 + 1]) : 0;
        Qcow2ClusterType t = qcow2_get_cluster_type(bs, e);
        // Compressed entries are left out because they use their bits for an offset and a sector
        // count in a different layout.
        if (t != QCOW2_CLUSTER_COMPRESSED && (e & L2E_RESERVED_MASK)) {
            fprintf(stderr, "ERROR found l2 entry with reserved bits set: %llx\n",
                    (unsigned long long)e);
            cs->res->corruptions++;
        }
        switch (t) {
        case QCOW2_CLUSTER_COMPRESSED: {
            if (e & QCOW_OFLAG_COPIED) {
                fprintf(stderr,
                        "ERROR: coffset=0x%llx: copied flag must never be set for compressed "
                        "clusters\n",
                        (unsigned long long)(e & s->cluster_offset_mask));
                cs->res->corruptions++;
                // Changes the local copy alone, so the rest of the case works on an entry without
                // the flag; the table on disk is not repaired here.
                e &= ~QCOW_OFLAG_COPIED;
            }
            if (qcow2_has_data_file(bs)) {
                fprintf(stderr, "ERROR compressed cluster %d with data file, entry=0x%llx\n", (int)i,
                        (unsigned long long)e);
                cs->res->corruptions++;
                break;
            }
            if (bm) {
                fprintf(stderr,
                        "ERROR compressed cluster %d with non-zero subcluster allocation bitmap, "
                        "entry=0x%llx\n",
                        (int)i, (unsigned long long)e);
                cs->res->corruptions++;
                break;
            }
            uint64_t coff = e & s->cluster_offset_mask;
            // The entry stores the number of extra 512-byte sectors, and the data may begin inside
            // the first one. For offset 0x10300 and 3 sectors the length is 1536 - 256 = 1280
            // bytes, ending at 0x10800. Each piece adds one reference to its cluster, matching
            // what qcow2_alloc_bytes does.
            uint64_t nsec = ((e >> s->csize_shift) & s->csize_mask) + 1;
            check_inc(cs, coff, nsec * 512 - (coff & 511));
            if (stats) {
                cs->res->bfi.allocated_clusters++;
                cs->res->bfi.compressed_clusters++;
                cs->res->bfi.fragmented_clusters++;
            }
            break;
        }
        case QCOW2_CLUSTER_NORMAL:
        case QCOW2_CLUSTER_ZERO_ALLOC: {
            uint64_t h = e & L2E_OFFSET_MASK;
            // The low half of the bitmap marks subclusters as allocated and the high half marks
            // them as reading zeroes. A subcluster with both bits set contradicts itself.
            if (has_subclusters(s) && ((uint32_t)bm & (uint32_t)(bm >> 32))) {
                fprintf(stderr,
                        "ERROR offset=%llx: Allocated cluster has corrupted subcluster allocation "
                        "bitmap\n",
                        (unsigned long long)h);
                cs->res->corruptions++;
            }
            if (h & (s->cluster_size - 1)) {
                cs->res->corruptions++;
                // The repair below throws the offset away, which is acceptable only if no guest
                // data depends on it. With subclusters the allocation bits decide that, otherwise
                // the entry type.
                bool has_data = has_subclusters(s) ? (uint32_t)bm != 0 : t == QCOW2_CLUSTER_NORMAL;
                if (has_data) {
                    fprintf(stderr,
                            "ERROR offset=%llx: Data cluster is not properly aligned; L2 entry "
                            "corrupted.\n",
                            (unsigned long long)h);
                } else {
                    bool repair = (cs->fix & BDRV_FIX_ERRORS) != 0;
                    fprintf(stderr,
                            "%s offset=%llx: Preallocated cluster is not properly aligned; "
                            "L2 entry corrupted.\n",
                            repair ? "Repairing" : "ERROR", (unsigned long long)h);
                    if (repair) {
                        // A plain zero cluster: everything it held reads
                        // as zeroes, nothing is allocated.
                        uint64_t ne = has_subclusters(s) ? 0 : QCOW_OFLAG_ZERO;
                        // Allocation bits would become zero bits, but this branch has none, so the
                        // zero bits in the high half are kept as they are and the low half is 0.
                        uint64_t nbm = ((bm << 32) | bm) & ~UINT64_C(0xffffffff);
                        uint8_t buf[16];
                        uint64_t be = GUINT64_TO_BE(ne);
                        memcpy(buf, &be, 8);
                        be = GUINT64_TO_BE(nbm);
                        memcpy(buf + 8, &be, 8);
                        int64_t where = (int64_t)(l2_offset + i * esize);
                        // Names the kind of table being changed on purpose, so that the check can
                        // tell this write from one that hits such a table by accident.
                        int r = qcow2_pre_write_overlap_check(
                            bs, cs->active ? QCOW2_OL_ACTIVE_L2 : QCOW2_OL_INACTIVE_L2, where, esize);
                        if (r < 0) {
                            fprintf(stderr, "ERROR: Overlap check failed\n");
                            cs->res->check_errors++;
                            yavo_vfree(l2);
                            return r;
                        }
                        // Only esize bytes of the buffer are written, so the bitmap word is left
                        // out for images with 8-byte entries.
                        r = bdrv_co_pwrite(bs->file, where, esize, buf, BDRV_REQ_NONE);
                        if (r >= 0) {
                            r = bdrv_co_flush(bs->file->bs);
                        }
                        if (r < 0) {
                            fprintf(stderr, "ERROR: Failed to overwrite L2 table entry: %s\n",
                                    strerror(-r));
                            cs->res->check_errors++;
                        } else {
                            qcow2_cache_drop(&s->l2_cache, l2_offset);
                            // The problem was counted as a corruption above and now moves to the
                            // fixed ones. The break leaves the switch, so the cluster that the
                            // entry no longer names is not counted. After a failed write the code
                            // goes on and counts it.
                            cs->res->corruptions--;
                            cs->res->corruptions_fixed++;
                            break;
                        }
                    }
                }
            }
            if (stats) {
                cs->res->bfi.allocated_clusters++;
                // prev_end is 0 until the first data cluster, which has no predecessor and is not
                // counted as fragmented.
                if (*prev_end && h != *prev_end) {
                    cs->res->bfi.fragmented_clusters++;
                }
                *prev_end = h + s->cluster_size;
            }
            // Clusters of a data file count no references in the image.
            if (!qcow2_has_data_file(bs)) {
                check_inc(cs, h, s->cluster_size);
            }
            break;
        }
        default:
            // Entries that name no cluster must not have subclusters marked as allocated. Bits in
            // the high half are allowed, as they mean zeroes.
            if (has_subclusters(s) && (uint32_t)bm) {
                fprintf(stderr,
                        "ERROR: Unallocated cluster has non-zero subcluster allocation map\n");
                cs->res->corruptions++;
            }
            break;
        }
    }
    yavo_vfree(l2);
    return 0;
}

// Counts an L1 table, the L2 tables it names and, through check_l2, their clusters. A table shared
// by several L1 tables is walked again for each, so its clusters gain one reference per L1 table.
static int check_l1(CheckState *cs, uint64_t l1_offset, uint32_t l1_size, bool stats)
{
    BlockDriverState *bs = cs->bs;
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (!l1_size) {
        return 0;
    }
    check_inc(cs, l1_offset, (int64_t)l1_size * 8);
    // The size comes from the image and may be large, so a failed allocation is reported as a
    // check error instead of ending the program.
    uint64_t *l1 = (uint64_t *)g_try_malloc((size_t)l1_size * 8);
    if (!l1) {
        cs->res->check_errors++;
        return -ENOMEM;
    }
    int ret = bdrv_co_pread(bs->file, l1_offset, (int64_t)l1_size * 8, l1, BDRV_REQ_NONE);
    if (ret < 0) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l1\n");
        cs->res->check_errors++;
        g_free(l1);
        return ret;
    }
    uint64_t prev_end = 0;
    for (uint32_t i = 0; i < l1_size && ret >= 0; i++) {
        uint64_t e = GUINT64_FROM_BE(l1[i]);
        if (!e) {
            continue;
        }
        if (e & L1E_RESERVED_MASK) {
            fprintf(stderr, "ERROR found L1 entry with reserved bits set: %llx\n",
                    (unsigned long long)e);
            cs->res->corruptions++;
        }
        uint64_t l2 = e & L1E_OFFSET_MASK;
        if (!l2) {
            continue;
        }
        check_inc(cs, l2, s->cluster_size);
        if (l2 & (s->cluster_size - 1)) {
            fprintf(stderr,
                    "ERROR l2_offset=%llx: Table is not cluster aligned; L1 entry corrupted\n",
                    (unsigned long long)l2);
            cs->res->corruptions++;
            // A misaligned table is counted but not read, because its entries could not be told
            // from other data.
            continue;
        }
        ret = check_l2(cs, l2, stats, &prev_end);
    }
    g_free(l1);
    return ret;
}

// Checks the COPIED flags of the active tables against the refcounts.
static int check_oflag_copied(BlockDriverState *bs, BdrvCheckResult *res, bool repair)
{
    // The COPIED flag says that a cluster has exactly one reference and may be written in place.
    // This compares it with the stored counts, so the caller runs it after those have been
    // compared and repaired. Only active tables are looked at.
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t *l2 = (uint64_t *)yavo_memalign(4096, s->cluster_size);
    int ret = 0;
    for (uint32_t i = 0; i < s->l1_size && ret >= 0; i++) {
        uint64_t e = s->l1_table[i];
        uint64_t l2_off = e & L1E_OFFSET_MASK;
        // Unaligned offsets were already reported while counting references and have no count of
        // their own to compare with.
        if (!l2_off || (l2_off & (s->cluster_size - 1))) {
            continue;
        }
        uint64_t rc;
        ret = qcow2_get_refcount(bs, l2_off >> s->cluster_bits, &rc);
        if (ret < 0) {
            break;
        }
        // Covers both directions: a flag on a shared cluster would let a write change a snapshot's
        // data, and a missing flag on an unshared one costs needless copying.
        if ((rc == 1) != !!(e & QCOW_OFLAG_COPIED)) {
            fprintf(stderr, "%s OFLAG_COPIED L2 cluster: l1_index=%u l1_entry=%llx refcount=%llu\n",
                    repair ? "Repairing" : "ERROR", i, (unsigned long long)e,
                    (unsigned long long)rc);
            if (repair) {
                // The L1 table is also held in memory in host byte order, so both that copy and
                // the single entry on disk are corrected.
                s->l1_table[i] = rc == 1 ? e | QCOW_OFLAG_COPIED : e & ~QCOW_OFLAG_COPIED;
                uint64_t be = GUINT64_TO_BE(s->l1_table[i]);
                ret = bdrv_co_pwrite(bs->file, s->l1_table_offset + i * 8, 8, &be, BDRV_REQ_NONE);
                if (ret < 0) {
                    res->check_errors++;
                    break;
                }
                res->corruptions_fixed++;
            } else {
                res->corruptions++;
            }
        }
        ret = bdrv_co_pread(bs->file, l2_off, s->cluster_size, l2, BDRV_REQ_NONE);
        if (ret < 0) {
            res->check_errors++;
            break;
        }
        bool changed = false;
        int stride = l2_entry_bytes(s) / 8;
        for (int64_t j = 0; j < s->l2_size; j++) {
            uint64_t d = GUINT64_FROM_BE(l2[j * stride]);
            Qcow2ClusterType t = qcow2_get_cluster_type(bs, d);
            uint64_t h = d & L2E_OFFSET_MASK;
            if ((t != QCOW2_CLUSTER_NORMAL && t != QCOW2_CLUSTER_ZERO_ALLOC) ||
                (h & (s->cluster_size - 1))) {
                continue;
            }
            if (qcow2_has_data_file(bs)) {
                rc = 1;  // the data file's own cluster, never shared
            } else {
                ret = qcow2_get_refcount(bs, h >> s->cluster_bits, &rc);
            }
            if (ret < 0) {
                break;
            }
            if ((rc == 1) != !!(d & QCOW_OFLAG_COPIED)) {
                fprintf(stderr, "%s OFLAG_COPIED data cluster: l2_entry=%llx refcount=%llu\n",
                        repair ? "Repairing" : "ERROR", (unsigned long long)d,
                        (unsigned long long)rc);
                if (repair) {
                    d = rc == 1 ? d | QCOW_OFLAG_COPIED : d & ~QCOW_OFLAG_COPIED;
                    l2[j * stride] = GUINT64_TO_BE(d);
                    changed = true;
                    res->corruptions_fixed++;
                } else {
                    res->corruptions++;
                }
            }
        }
        // All corrected entries of a table are written together in one go, after the last one has
        // been looked at.
        if (ret >= 0 && changed) {
            ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L2, l2_off, s->cluster_size);
            if (ret >= 0) {
                ret = bdrv_co_pwrite(bs->file, l2_off, s->cluster_size, l2, BDRV_REQ_NONE);
            }
            // The cached copy has the old flags. It is dropped even if the write failed, since
            // part of the table may have reached the file.
            qcow2_cache_drop(&s->l2_cache, l2_off);
            if (ret < 0) {
                res->check_errors++;
            }
        }
    }
    yavo_vfree(l2);
    return ret;
}

// Writes a complete new refcount structure from the computed counts: the
// blocks and then the table after the end of everything counted, then the
// header names the new table. The old structures become leaks for the
// caller's second pass to free.
static int rebuild_refcount_structure(BlockDriverState *bs, CheckState *cs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int cb = s->cluster_bits, rbb = s->refcount_block_bits;
    uint64_t rbe = UINT64_C(1) << rbb;
    // E is one past the highest cluster of the file or of any counted reference, so the new
    // structures cannot overwrite data whose stored count is wrong.
    uint64_t E = cs->nb_clusters, nb = 0, nt = 0;
    // The blocks must count themselves and the table as well. With rbb 15 and E 32767, the first
    // round gives one block and one table cluster; the total of 32769 then needs two blocks, and
    // the third round confirms two blocks and one table cluster.
    for (;;) {
        uint64_t total = E + nb + nt;
        uint64_t nb2 = (total + rbe - 1) / rbe;
        uint64_t nt2 = (nb2 * 8 + s->cluster_size - 1) >> cb;
        if (nb2 == nb && nt2 == nt) {
            break;
        }
        nb = nb2;
        nt = nt2;
    }
    if ((nt << cb) > QCOW_MAX_REFTABLE_BYTES) {
        return -EFBIG;
    }
    uint64_t total = E + nb + nt;
    uint32_t *grown = g_try_renew(uint32_t, cs->counts, total);
    if (!grown) {
        return -ENOMEM;
    }
    cs->counts = grown;
    // Each cluster of the new structures has one reference, from the table or from the header.
    for (uint64_t c = E; c < total; c++) {
        cs->counts[c] = 1;
    }
    cs->nb_clusters = total;
    uint8_t *buf = (uint8_t *)yavo_memalign(4096, s->cluster_size);
    int ret = 0;
    for (uint64_t b = 0; b < nb && ret >= 0; b++) {
        memset(buf, 0, s->cluster_size);
        // The last block is usually only partly used; its entries past total keep the zeroes from
        // memset.
        for (uint64_t i = 0; i < rbe && b * rbe + i < total; i++) {
            rc_set(s, buf, i, MIN((uint64_t)cs->counts[b * rbe + i], s->refcount_max));
        }
        ret = bdrv_co_pwrite(bs->file, (E + b) << cb, s->cluster_size, buf, BDRV_REQ_NONE);
    }
    yavo_vfree(buf);
    uint64_t entries = (nt << cb) / 8;
    uint64_t *table = g_new0(uint64_t, entries);
    uint64_t *be = g_new0(uint64_t, entries);
    for (uint64_t b = 0; b < nb; b++) {
        // Blocks come first here and the table after them, the other way round than in
        // grow_refcount_table.
        table[b] = (E + b) << cb;
        be[b] = GUINT64_TO_BE(table[b]);
    }
    if (ret >= 0) {
        ret = bdrv_co_pwrite(bs->file, (E + nb) << cb, nt << cb, be, BDRV_REQ_NONE);
    }
    g_free(be);
    if (ret >= 0) {
        ret = point_header_at_reftable(bs, (E + nb) << cb, (uint32_t)nt);
    }
    // Nothing but the computed counts has changed in memory so far, so the old table stays in use
    // after a failure.
    if (ret < 0) {
        g_free(table);
        return ret;
    }
    g_free(s->refcount_table);
    s->refcount_table = table;
    s->refcount_table_size = (uint32_t)entries;
    qcow2_update_max_refcount_table_index(s);
    s->refcount_table_offset = (E + nb) << cb;
    // The cache may hold blocks of the old structure. The blocks just written are read from the
    // file when they are needed.
    qcow2_cache_clear(&s->refcount_cache);
    s->free_cluster_index = 0;
    // The new blocks were flushed before the header was changed, so no raised count is still
    // waiting for a flush.
    s->refcounts_unsynced = false;
    return 0;
}

int qcow2_check_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // The check reads the tables and compares and repairs the counts in
    // the file: what the caches hold goes there first.
    int wret = qcow2_write_caches(bs);
    if (wret < 0) {
        res->check_errors++;
        return wret;
    }
    CheckState cs = {bs, res, nullptr, 0, 0, fix, false};
    cs.file_len = bdrv_co_getlength(bs->file->bs);
    if (cs.file_len < 0) {
        res->check_errors++;
        return (int)cs.file_len;
    }
    int64_t n = (cs.file_len + s->cluster_size - 1) >> s->cluster_bits;
    // Limits the number of clusters, and with it the size of the array of computed counts.
    if (n > INT32_MAX) {
        res->check_errors++;
        return -EFBIG;
    }
    res->bfi.total_clusters = (s->size + s->cluster_size - 1) >> s->cluster_bits;
    cs.nb_clusters = n;
    // At least one element is requested because GLib returns NULL for an empty allocation, which
    // would be taken for a lack of memory.
    cs.counts = g_try_new0(uint32_t, MAX(n, (int64_t)1));
    if (!cs.counts) {
        res->check_errors++;
        return -ENOMEM;
    }

    // Everything that references clusters.
    check_inc(&cs, 0, s->cluster_size);
    if (qcow2_has_data_file(bs) && s->nb_snapshots) {
        fprintf(stderr, "ERROR %d snapshots in image with data file\n", (int)s->nb_snapshots);
        res->corruptions++;
    }
    cs.active = true;
    // The active table is the only one walked with statistics.
    int ret = check_l1(&cs, s->l1_table_offset, s->l1_size, true);
    cs.active = false;
    for (uint32_t i = 0; ret >= 0 && i < s->nb_snapshots && s->snapshots; i++) {
        Qcow2Snapshot *sn = &s->snapshots[i];
        if (sn->l1_table_offset & (s->cluster_size - 1)) {
            fprintf(stderr, "ERROR snapshot %u l1_offset=%#llx: L1 table is not cluster aligned; "
                            "snapshot table entry corrupted\n",
                    i, (unsigned long long)sn->l1_table_offset);
            res->corruptions++;
            // A broken snapshot entry is skipped, so the clusters it refers to get no reference
            // from it and may show up as leaks below.
            continue;
        }
        if (sn->l1_size > 0x400000) {
            fprintf(stderr, "ERROR snapshot %u l1_size=%#x: L1 table is too large; snapshot table "
                            "entry corrupted\n",
                    i, sn->l1_size);
            res->corruptions++;
            continue;
        }
        ret = check_l1(&cs, sn->l1_table_offset, sn->l1_size, false);
    }
    if (ret < 0) {
        g_free(cs.counts);
        return ret;
    }
    check_inc(&cs, s->snapshots_offset, s->snapshots_size);
    // The table's own clusters are counted here and the blocks it names in the loop below.
    // Snapshot and bitmap data are added first, so a block sharing a cluster with them is noticed.
    check_inc(&cs, s->refcount_table_offset, (int64_t)s->refcount_table_size * 8);
    ret = qcow2_check_bitmaps_refcounts(
        bs, res,
        [](void *opaque, int64_t offset, int64_t size) {
            return check_inc((CheckState *)opaque, offset, size);
        },
        &cs);
    // The bitmap check may end with -EINVAL without stopping the whole check; other errors abort
    // it.
    if (ret < 0 && ret != -EINVAL) {
        g_free(cs.counts);
        return ret;
    }

    // Set when the stored structure cannot be repaired in place: a bad table entry, a block used
    // by something else, or a used cluster stored as free.
    bool rebuild = false;
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        uint64_t e = s->refcount_table[i];
        uint64_t off = e & REFT_OFFSET_MASK;
        if (e & REFT_RESERVED_MASK) {
            fprintf(stderr, "ERROR refcount table entry %u has reserved bits set\n", i);
            res->corruptions++;
            rebuild = true;
            continue;
        }
        if (off & (s->cluster_size - 1)) {
            fprintf(stderr, "ERROR refcount block %u is not cluster aligned; refcount table entry "
                            "corrupted\n",
                    i);
            res->corruptions++;
            rebuild = true;
            continue;
        }
        if (!off) {
            continue;
        }
        // Has to come before the count is looked up below, as the block's cluster number is used
        // as an index into counts.
        if ((int64_t)(off >> s->cluster_bits) >= cs.nb_clusters) {
            fprintf(stderr, "ERROR refcount block %u is outside image\n", i);
            res->corruptions++;
            rebuild = true;
            continue;
        }
        check_inc(&cs, off, s->cluster_size);
        // After the increment above, exactly one reference is expected. More means that the
        // cluster is also used by something else, and changing counts in the block would damage
        // that data.
        if (cs.counts[off >> s->cluster_bits] != 1) {
            fprintf(stderr, "ERROR refcount block %u refcount=%llu\n", i,
                    (unsigned long long)cs.counts[off >> s->cluster_bits]);
            res->corruptions++;
            rebuild = true;
        }
    }

    // Compare, fixing what the mode allows.
    int64_t highest = -1;
    for (int64_t c = 0; c < cs.nb_clusters; c++) {
        uint64_t stored;
        ret = qcow2_get_refcount(bs, c, &stored);
        if (ret < 0) {
            fprintf(stderr, "Can't get refcount for cluster %lld: %s\n", (long long)c,
                    strerror(-ret));
            res->check_errors++;
            continue;
        }
        uint64_t computed = cs.counts[c];
        // Remembers the last cluster in use, by either count, for the end of the image reported
        // below. With 64 KiB clusters, 9 gives an end of 0xa0000, and -1 gives 0.
        if (stored || computed) {
            highest = c;
        }
        if (stored == computed) {
            continue;
        }
        // The cluster is in use but the allocator would hand it out. Raising the count in place
        // might need a new block, and allocating one cannot rely on these counts, so the whole
        // structure is rebuilt instead.
        if (stored == 0) {
            rebuild = true;
        }
        // Stored 3 against computed 1 is a leak and needs the leak mode; stored 1 against computed
        // 2 is an error and needs the error mode. Stored 0 is left to the rebuild.
        bool fixable = stored != 0 && (stored > computed ? (fix & BDRV_FIX_LEAKS) : (fix & BDRV_FIX_ERRORS));
        fprintf(stderr, "%s cluster %lld refcount=%llu reference=%llu\n",
                fixable ? "Repairing" : stored < computed ? "ERROR" : "Leaked", (long long)c,
                (unsigned long long)stored, (unsigned long long)computed);
        // Applies the difference in one step, for example -2 to go from 3 to 1. If the update
        // fails, the cluster is counted as a leak or corruption below, as if no repair had been
        // allowed.
        if (fixable &&
            qcow2_update_refcount(bs, c << s->cluster_bits, s->cluster_size,
                                  (int64_t)computed - (int64_t)stored) >= 0) {
            if (stored > computed) {
                res->leaks_fixed++;
            } else {
                res->corruptions_fixed++;
            }
            continue;
        }
        if (stored < computed) {
            res->corruptions++;
        } else {
            res->leaks++;
        }
    }
    if (rebuild && (fix & BDRV_FIX_ERRORS)) {
        fprintf(stderr, "Rebuilding refcount structure\n");
        ret = rebuild_refcount_structure(bs, &cs);
        g_free(cs.counts);
        if (ret < 0) {
            fprintf(stderr, "ERROR rebuilding refcount structure: %s\n", strerror(-ret));
            res->check_errors++;
            return ret;
        }
        // A second pass frees the old structures (now leaks) and checks the
        // result.
        BdrvCheckResult again;
        memset(&again, 0, sizeof(again));
        // Without the error flag this call cannot start another rebuild, so the recursion is one
        // level deep. The old structures are freed if fix includes leaks; otherwise they are
        // reported as such.
        ret = qcow2_check_refcounts(bs, &again, (BdrvCheckMode)(fix & ~BDRV_FIX_ERRORS));
        if (again.corruptions) {
            fprintf(stderr, "ERROR rebuilt refcount structure is still broken\n");
        }
        // What the first pass found and the second no longer finds counts as fixed: 5 before and 0
        // now adds 5. The other results are taken from the second pass, which saw the image as it
        // is now.
        res->corruptions_fixed += MAX(res->corruptions - again.corruptions, 0);
        res->corruptions = again.corruptions;
        res->leaks = again.leaks;
        res->leaks_fixed += again.leaks_fixed;
        res->corruptions_fixed += again.corruptions_fixed;
        res->check_errors += again.check_errors;
        res->image_end_offset = again.image_end_offset;
        return ret;
    }
    g_free(cs.counts);
    ret = 0;
    // The caller asked for leak repairs only, which does not allow a rebuild. The COPIED flags are
    // not checked either, since the counts they would be compared with are unreliable.
    if (rebuild && fix) {
        fprintf(stderr, "ERROR need to rebuild refcount structures\n");
        res->check_errors++;
        return -EIO;
    }
    // Freeing a leak can bring a count down to 1, which then calls for the COPIED flag, so the
    // leak mode repairs flags too. It does so only if no problem remains, because otherwise the
    // flags would be set from doubtful counts.
    bool repair = (fix & BDRV_FIX_ERRORS) ||
                  ((fix & BDRV_FIX_LEAKS) && !res->check_errors && !res->corruptions && !res->leaks);
    ret = check_oflag_copied(bs, res, repair);
    res->image_end_offset = (highest + 1) << s->cluster_bits;
    return ret;
}
