// Metadata cache of the qcow2 driver: tables of L2 entries or refcount
// blocks, least recently used out first. An entry changed in memory is
// dirty until it is written back: when its slot is taken for another
// table, and when the cache is written (flush, close, inactivation).
// Without lazy refcounts every change is written through at once and no
// entry is ever dirty.
#include "block/qcow2.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "util/memalign.h"

int qcow2_cache_init(Qcow2Cache *c, int entries, int64_t table_size, int64_t cluster_size)
{
    assert(entries > 0);
    assert(table_size >= 512 && (table_size & (table_size - 1)) == 0);
    assert(table_size <= cluster_size);
    c->size = entries;
    c->table_size = table_size;
    c->cluster_size = cluster_size;
    c->offsets = g_new0(uint64_t, entries);
    c->lru = g_new0(uint64_t, entries);
    c->dirty = g_new0(bool, entries);
    c->data = (uint8_t *)yavo_try_memalign(4096, (size_t)entries * table_size);
    c->clock = 0;
    return c->data ? 0 : -ENOMEM;
}

void qcow2_cache_destroy(Qcow2Cache *c)
{
    g_free(c->offsets);
    g_free(c->lru);
    g_free(c->dirty);
    yavo_vfree(c->data);
    memset(c, 0, sizeof(*c));
}

// Forgets the tables in the cluster at offset, changes not written
// included: the cluster has just been given back or rewritten behind the
// cache.
void qcow2_cache_drop(Qcow2Cache *c, uint64_t offset)
{
    offset &= ~(uint64_t)(c->cluster_size - 1);
    for (int i = 0; i < c->size; i++) {
        if (c->offsets[i] && c->offsets[i] - offset < (uint64_t)c->cluster_size) {
            c->offsets[i] = 0;
            c->dirty[i] = false;
        }
    }
}

void qcow2_cache_clear(Qcow2Cache *c)
{
    memset(c->offsets, 0, sizeof(uint64_t) * c->size);
    memset(c->dirty, 0, sizeof(bool) * c->size);
}

static int cache_index(Qcow2Cache *c, const uint8_t *table)
{
    ptrdiff_t off = table - c->data;
    int idx = (int)(off / c->table_size);
    assert(idx >= 0 && idx < c->size && off % c->table_size == 0);
    return idx;
}

void qcow2_cache_mark_dirty(Qcow2Cache *c, const uint8_t *table)
{
    int idx = cache_index(c, table);
    assert(c->offsets[idx] != 0);
    c->dirty[idx] = true;
}

bool qcow2_cache_has_dirty(const Qcow2Cache *c)
{
    for (int i = 0; i < c->size; i++) {
        if (c->dirty[i]) {
            return true;
        }
    }
    return false;
}

// Writes one slot back when it holds changes. The table is checked against
// the image's other metadata first; a failure leaves it dirty.
static int write_back_slot(BlockDriverState *bs, Qcow2Cache *c, int i)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (!c->dirty[i] || !c->offsets[i]) {
        return 0;
    }
    int ign = c == &s->refcount_cache ? QCOW2_OL_REFCOUNT_BLOCK
              : c == &s->l2_cache     ? QCOW2_OL_ACTIVE_L2
                                      : 0;
    uint64_t offset = c->offsets[i];
    int ret;
    if (c == &s->l2_cache) {
        // An L2 entry reaches the file after the count of the cluster it
        // names (while counts are kept exact) and after the data copied
        // into that cluster around the guest's write.
        bool exact = !(s->incompatible_features & QCOW2_INCOMPAT_DIRTY);
        if (exact) {
            ret = qcow2_cache_write(bs, &s->refcount_cache);
            if (ret < 0) {
                return ret;
            }
        }
        if ((exact && s->refcounts_unsynced) || s->l2_depends_on_flush) {
            ret = 0;
            if (s->l2_depends_on_flush && qcow2_has_data_file(bs)) {
                ret = bdrv_co_flush(s->data_file->bs);
            }
            if (ret >= 0) {
                ret = bdrv_co_flush(bs->file->bs);
            }
            if (ret < 0) {
                return ret;
            }
            s->refcounts_unsynced = false;
            s->l2_depends_on_flush = false;
        }
        if (!c->dirty[i] || c->offsets[i] != offset) {
            return 0;  // written or dropped meanwhile
        }
    }
    ret = qcow2_pre_write_overlap_check(bs, ign, (int64_t)offset, c->table_size);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_co_pwrite(bs->file, (int64_t)offset, c->table_size,
                         c->data + (size_t)i * c->table_size, BDRV_REQ_NONE);
    if (ret < 0) {
        return ret;
    }
    // The slot may have been dropped or reused while the write ran.
    if (c->offsets[i] == offset) {
        c->dirty[i] = false;
    }
    if (c == &s->l2_cache) {
        // Counts dropped from now on wait for this table to be on disk.
        s->tables_unsynced = true;
    }
    return 0;
}

// Every dirty table written back (not flushed). Every slot is tried; the
// last error is returned, except that no space left stays the answer once
// it was met.
int qcow2_cache_write(BlockDriverState *bs, Qcow2Cache *c)
{
    int result = 0;
    for (int i = 0; i < c->size; i++) {
        int ret = write_back_slot(bs, c, i);
        if (ret < 0 && result != -ENOSPC) {
            result = ret;
        }
    }
    return result;
}

// The table at offset, read from the image file on a miss (or zeroed when
// read is false: the caller fills a new table). Valid until the next call
// that may yield.
int qcow2_cache_get(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, bool read,
                    uint8_t **table)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    assert(offset != 0);
    if (offset % c->table_size) {
        qcow2_signal_corruption(bs, true, -1, -1, "Cannot get entry from %s cache: Offset %#llx "
                                                  "is unaligned",
                                c == &s->l2_cache         ? "L2 table"
                                : c == &s->refcount_cache ? "refcount block"
                                                          : "unknown",
                                (unsigned long long)offset);
        return -EIO;
    }
    // The search starts at a slot that follows from the offset, so a
    // cached table is usually met at once; on a miss the least recently
    // used slot (an empty one first) is taken.
    int start = (int)(((offset / c->table_size) * 4) % (uint64_t)c->size);
    int victim = start;
    uint64_t min_lru = UINT64_MAX;
    for (int k = 0; k < c->size; k++) {
        int i = start + k < c->size ? start + k : start + k - c->size;
        if (c->offsets[i] == offset) {
            c->lru[i] = ++c->clock;
            *table = c->data + (size_t)i * c->table_size;
            return 0;
        }
        uint64_t lru = c->offsets[i] ? c->lru[i] : 0;
        if (lru < min_lru) {
            min_lru = lru;
            victim = i;
        }
    }
    // Changes of the table leaving the slot reach the file first.
    int ret = write_back_slot(bs, c, victim);
    if (ret < 0) {
        return ret;
    }
    uint8_t *buf = c->data + (size_t)victim * c->table_size;
    c->offsets[victim] = 0;
    c->dirty[victim] = false;
    if (read) {
        ret = bdrv_co_pread(bs->file, offset, c->table_size, buf, BDRV_REQ_NONE);
        if (ret < 0) {
            return ret;
        }
    } else {
        memset(buf, 0, c->table_size);
    }
    // Another request may have loaded the same table while this one read.
    for (int i = 0; i < c->size; i++) {
        if (c->offsets[i] == offset) {
            if (c->dirty[i]) {
                // ...and changed it: that copy is the current one.
                c->lru[i] = ++c->clock;
                *table = c->data + (size_t)i * c->table_size;
                return 0;
            }
            c->offsets[i] = 0;
        }
    }
    c->offsets[victim] = offset;
    c->lru[victim] = ++c->clock;
    *table = buf;
    return 0;
}
