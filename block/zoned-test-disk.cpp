// "test-zoned": a host-managed zoned disk in memory, built only into the
// test engine (orvik_zoned_test_engine) that device tests drive, since no
// host here holds a zoned block device. Options: "zone-size" (bytes,
// default 64 KiB), "zones" (default 16), "conventional" (how many zones
// from the start are conventional, default 0), "max-append" (sectors,
// default one zone), "max-open", "max-active" (default 0: no limit) and
// "last-zone" (bytes of the last zone, default a whole zone) and
// "granularity" (the write granularity in bytes, default 512).
// Sequential zones take writes only at their write pointer and within the
// zone; an append goes to the write pointer of the zone holding the offset
// and fails on a conventional zone or one without room for it.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include <vector>

#include "block/block.h"
#include "block/block_int.h"
#include "util/error.h"
#include "util/iov.h"
#include "yobject/yobject.h"

namespace {

// Keeps a zoned disk as one byte vector plus a vector of zone records and offers it to the block
// layer through a driver table. Opening checks the options and lays out the zones; afterwards
// writes, appends and zone operations move write pointers and states, while reads look at the data
// alone. Plain writes and appends both end in zone_write, which holds the rules for sequential
// zones.
struct Zone {
    // All in bytes. wp is an offset on the disk, not within the zone, and lies between start and
    // start + length; for a conventional zone it stays at start.
    uint64_t start, length, wp;
    BlockZoneType type;
    BlockZoneState state;
};

struct ZonedDisk {
    std::vector<uint8_t> data;
    std::vector<Zone> zones;
    uint64_t zone_size;
    uint32_t max_append, max_open, max_active, granularity;
};

ZonedDisk *zd(BlockDriverState *bs) { return (ZonedDisk *)bs->opaque; }

// Reads an option and removes it from the dictionary. The number is parsed before the removal, as
// v points into the entry.
int64_t take_num(YDict *options, const char *key, int64_t def)
{
    const char *v = ydict_get_try_str(options, key);
    int64_t n = v ? g_ascii_strtoll(v, nullptr, 0) : def;
    ydict_del(options, key);
    return n;
}

int zoned_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    // The opaque memory is raw while the vectors need constructing, so the object is built in
    // place; the failure path below and zoned_close call the destructor by hand to match.
    ZonedDisk *d = new (bs->opaque) ZonedDisk();
    ydict_del(options, "filename");
    int64_t zone_size = take_num(options, "zone-size", 64 * 1024);
    int64_t nr = take_num(options, "zones", 16);
    int64_t conv = take_num(options, "conventional", 0);
    int64_t last = take_num(options, "last-zone", zone_size);
    int64_t append = take_num(options, "max-append", zone_size / 512);
    int64_t max_open = take_num(options, "max-open", 0);
    int64_t max_active = take_num(options, "max-active", 0);
    int64_t granularity = take_num(options, "granularity", 512);
    // The size limit counts the last zone as whole: 16384 zones of 64 KiB make exactly 1 GiB and
    // pass, one more is refused.
    if (zone_size < 4096 || zone_size % 4096 || nr < 1 || nr > 65536 || conv < 0 || conv > nr ||
        last < 4096 || last > zone_size || last % 4096 || zone_size * nr > (1ll << 30) ||
        append < 0 || append > UINT32_MAX || max_open < 0 || max_open > UINT32_MAX ||
        max_active < 0 || max_active > UINT32_MAX || granularity < 512 ||
        granularity > zone_size || zone_size % granularity) {
        error_setg(errp, "test-zoned: bad zone geometry");
        d->~ZonedDisk();
        return -EINVAL;
    }
    d->zone_size = (uint64_t)zone_size;
    d->max_append = (uint32_t)append;
    d->max_open = (uint32_t)max_open;
    d->max_active = (uint32_t)max_active;
    d->granularity = (uint32_t)granularity;
    for (int64_t z = 0; z < nr; z++) {
        uint64_t start = (uint64_t)(z * zone_size);
        uint64_t len = z == nr - 1 ? (uint64_t)last : (uint64_t)zone_size;
        bool c = z < conv;
        // With three zones of 64 KiB, one of them conventional, and a last zone of 4 KiB, the
        // starts are 0, 65536 and 131072 and the disk has 135168 bytes.
        d->zones.push_back({start, len, start, c ? BLK_ZT_CONV : BLK_ZT_SWR,
                            c ? BLK_ZS_NOT_WP : BLK_ZS_EMPTY});
    }
    d->data.assign(d->zones.back().start + d->zones.back().length, 0);
    return 0;
}

void zoned_close(BlockDriverState *bs) { zd(bs)->~ZonedDisk(); }

int64_t zoned_getlength(BlockDriverState *bs) { return (int64_t)zd(bs)->data.size(); }

void zoned_refresh_limits(BlockDriverState *bs, Error **)
{
    ZonedDisk *d = zd(bs);
    bs->bl.zoned = BLK_Z_HM;
    bs->bl.zone_size = (uint32_t)d->zone_size;
    bs->bl.nr_zones = (uint32_t)d->zones.size();
    bs->bl.max_append_sectors = d->max_append;
    bs->bl.max_open_zones = d->max_open;
    bs->bl.max_active_zones = d->max_active;
    bs->bl.write_granularity = d->granularity;
}

// Plain division finds the zone because only the last one may be shorter. An offset just behind a
// short last zone still gives that zone, so a caller that needs the true end checks it, as
// zoned_pwritev does.
Zone *zone_at(ZonedDisk *d, uint64_t offset)
{
    uint64_t z = offset / d->zone_size;
    return z < d->zones.size() ? &d->zones[z] : nullptr;
}

// Reads ignore write pointers and may cross zone borders; bytes not written since the opening or
// the last reset are zero.
int zoned_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                 BdrvRequestFlags)
{
    ZonedDisk *d = zd(bs);
    if (offset < 0 || bytes < 0 || (uint64_t)(offset + bytes) > d->data.size()) return -EIO;
    yavo_iovec_from_buf(yiov, 0, d->data.data() + offset, (size_t)bytes);
    return 0;
}

// Data written at the write pointer of a sequential zone moves it on.
int zone_write(ZonedDisk *d, Zone *z, uint64_t offset, YAVOIOVector *yiov, uint64_t bytes)
{
    // Applies to conventional zones too, so no write crosses a zone border: in the zone from 65536
    // to 131072, 4096 bytes at 126976 just fit and 8192 do not.
    if (offset + bytes > z->start + z->length) return -EIO;
    if (z->type != BLK_ZT_CONV) {
        if (offset != z->wp || z->state == BLK_ZS_FULL) return -EIO;
        z->wp += bytes;
        if (z->wp == z->start + z->length) {
            z->state = BLK_ZS_FULL;
        } else if (bytes && z->state != BLK_ZS_EOPEN) {
            z->state = BLK_ZS_IOPEN;
        }
    }
    // Copied only after the checks, so a refused write changes neither data nor write pointer.
    yavo_iovec_to_buf(yiov, 0, d->data.data() + offset, (size_t)bytes);
    return 0;
}

int zoned_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                  BdrvRequestFlags)
{
    ZonedDisk *d = zd(bs);
    if (offset < 0 || bytes < 0 || (uint64_t)(offset + bytes) > d->data.size()) return -EIO;
    Zone *z = zone_at(d, (uint64_t)offset);
    return z ? zone_write(d, z, (uint64_t)offset, yiov, (uint64_t)bytes) : -EIO;
}

int zoned_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                      BlockZoneDescriptor *zones)
{
    ZonedDisk *d = zd(bs);
    unsigned n = 0;
    // The offset is rounded down to its zone. *nr_zones brings the room in the array and returns
    // the number filled: asking for 4 from the last zone on gives 1.
    for (uint64_t z = (uint64_t)offset / d->zone_size; z < d->zones.size() && n < *nr_zones;
         z++, n++) {
        const Zone &s = d->zones[z];
        zones[n] = {s.start, s.length, s.length, s.wp, s.type, s.state};
    }
    *nr_zones = n;
    return 0;
}

int zoned_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len)
{
    ZonedDisk *d = zd(bs);
    Zone *first = zone_at(d, (uint64_t)offset);
    if (!first || first->start != (uint64_t)offset || len <= 0 ||
        (uint64_t)(offset + len) > d->data.size()) {
        return -EINVAL;
    }
    // An operation on the whole disk passes over conventional zones; a smaller range fails on one.
    // As they all lie at the front, such a range meets one at its first zone, before any zone has
    // changed.
    bool all = offset == 0 && (uint64_t)len == d->data.size();
    for (Zone *z = first; z < d->zones.data() + d->zones.size() && z->start < (uint64_t)(offset + len);
         z++) {
        if (z->type == BLK_ZT_CONV) {
            if (all) continue;
            return -EIO;
        }
        switch (op) {
        case BLK_ZO_OPEN:
            if (z->state != BLK_ZS_FULL) z->state = BLK_ZS_EOPEN;
            break;
        case BLK_ZO_CLOSE:
            if (z->state == BLK_ZS_IOPEN || z->state == BLK_ZS_EOPEN) {
                // An open zone that nothing was written to goes back to empty.
                z->state = z->wp == z->start ? BLK_ZS_EMPTY : BLK_ZS_CLOSED;
            }
            break;
        case BLK_ZO_FINISH:
            z->wp = z->start + z->length;
            z->state = BLK_ZS_FULL;
            break;
        case BLK_ZO_RESET:
            // Cleared so that the zone reads as zeros again after the reset.
            memset(d->data.data() + z->start, 0, z->length);
            z->wp = z->start;
            z->state = BLK_ZS_EMPTY;
            break;
        }
    }
    return 0;
}

int zoned_zone_append(BlockDriverState *bs, int64_t *offset, YAVOIOVector *yiov,
                      BdrvRequestFlags)
{
    ZonedDisk *d = zd(bs);
    // The offset only selects the zone. With 64 KiB zones and a write pointer at 69632, an append
    // at 65536 writes to 69632 and hands that back in *offset; on failure *offset keeps its value.
    Zone *z = *offset >= 0 ? zone_at(d, (uint64_t)*offset) : nullptr;
    if (!z || z->type == BLK_ZT_CONV) return -EINVAL;
    uint64_t at = z->wp;
    int ret = zone_write(d, z, at, yiov, yiov->size);
    if (ret == 0) *offset = (int64_t)at;
    return ret;
}

int zoned_flush(BlockDriverState *) { return 0; }

const BlockNodeDriver zoned_disk_driver = {
    .format_name = "test-zoned",
    .instance_size = sizeof(ZonedDisk),
    .protocol_name = "test-zoned",
    .bdrv_open = zoned_open,
    .bdrv_close = zoned_close,
    .bdrv_co_preadv = zoned_preadv,
    .bdrv_co_pwritev = zoned_pwritev,
    .bdrv_co_flush_to_disk = zoned_flush,
    .bdrv_co_getlength = zoned_getlength,
    .bdrv_refresh_limits = zoned_refresh_limits,
    .bdrv_co_zone_report = zoned_zone_report,
    .bdrv_co_zone_mgmt = zoned_zone_mgmt,
    .bdrv_co_zone_append = zoned_zone_append,
};

}  // namespace

// Called by bdrv_init in the programs that carry this driver.
void bdrv_test_zoned_init(void) { bdrv_register(&zoned_disk_driver); }
