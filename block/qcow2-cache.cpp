// Metadata cache of the qcow2 driver: whole clusters of L2 tables or
// refcount blocks, least recently used out first. Updates are written
// through to the image at once, so an entry is never dirty and eviction
// never writes.
#include "block/qcow2.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "util/memalign.h"

int qcow2_cache_init(Qcow2Cache *c, int entries, int64_t cluster_size)
{
    c->size = entries;
    c->offsets = g_new0(uint64_t, entries);
    c->lru = g_new0(uint64_t, entries);
    c->data = (uint8_t *)yavo_try_memalign(4096, (size_t)entries * cluster_size);
    c->clock = 0;
    return c->data ? 0 : -ENOMEM;
}

void qcow2_cache_destroy(Qcow2Cache *c)
{
    g_free(c->offsets);
    g_free(c->lru);
    yavo_vfree(c->data);
    memset(c, 0, sizeof(*c));
}

void qcow2_cache_drop(Qcow2Cache *c, uint64_t offset)
{
    for (int i = 0; i < c->size; i++) {
        if (c->offsets[i] == offset) {
            c->offsets[i] = 0;
        }
    }
}

void qcow2_cache_clear(Qcow2Cache *c)
{
    memset(c->offsets, 0, sizeof(uint64_t) * c->size);
}

// The cluster at offset, read from the image file on a miss (or zeroed when
// read is false: the caller fills a new table). Valid until the next call
// that may yield.
int qcow2_cache_get(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, bool read,
                    uint8_t **table)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    for (int i = 0; i < c->size; i++) {
        if (c->offsets[i] == offset) {
            c->lru[i] = ++c->clock;
            *table = c->data + (size_t)i * s->cluster_size;
            return 0;
        }
    }
    int victim = 0;
    for (int i = 0; i < c->size; i++) {
        if (!c->offsets[i]) {
            victim = i;
            break;
        }
        if (c->lru[i] < c->lru[victim]) {
            victim = i;
        }
    }
    uint8_t *buf = c->data + (size_t)victim * s->cluster_size;
    c->offsets[victim] = 0;
    if (read) {
        int ret = bdrv_co_pread(bs->file, offset, s->cluster_size, buf, BDRV_REQ_NONE);
        if (ret < 0) {
            return ret;
        }
    } else {
        memset(buf, 0, s->cluster_size);
    }
    // Another request may have loaded the same cluster while this one read.
    qcow2_cache_drop(c, offset);
    c->offsets[victim] = offset;
    c->lru[victim] = ++c->clock;
    *table = buf;
    return 0;
}
