// qcow2: the size a new image needs, for a given virtual size or for the
// data of a source node, and the refcount metadata that covers it.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/options.h"
#include "block/qcow2.h"
#include "util/error.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"

static uint64_t div_up(uint64_t n, uint64_t d)
{
    return (n + d - 1) / d;
}

static uint64_t round_up(uint64_t n, uint64_t m)
{
    return div_up(n, m) * m;
}

int64_t qcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order,
                                     bool generous_increase, uint64_t *refblock_count)
{
    // Refcounts per refcount block, and refcount block offsets per table
    // cluster.
    uint64_t per_block = (uint64_t)cluster_size * 8 / (UINT64_C(1) << refcount_order);
    uint64_t per_table_cluster = cluster_size / 8;
    uint64_t n = (uint64_t)clusters;
    uint64_t blocks = 0, table = 0;
    uint64_t last = n;
    // The metadata counts itself: grow it until it covers everything.
    for (;;) {
        blocks = div_up(n + table + blocks, per_block);
        table = div_up(blocks, per_table_cluster);
        uint64_t total = n + blocks + table;
        if (total == last) {
            if (!generous_increase) {
                break;
            }
            // Room for the table to grow by half, counted once.
            generous_increase = false;
            n += div_up(table, 2);
            total = n + blocks + table;
        }
        last = total;
    }
    if (refblock_count) {
        *refblock_count = blocks;
    }
    return (int64_t)((blocks + table) * cluster_size);
}

// The L1 table of an image must stay within 32 MiB.
static bool check_l1_size(uint64_t virtual_size, uint64_t cluster_size, uint64_t l2_entry_size,
                          Error **errp)
{
    uint64_t l2_tables = div_up(virtual_size / cluster_size, cluster_size / l2_entry_size);
    if (l2_tables > 0x2000000 / 8) {
        error_setg(errp, "The image size is too large (try using a larger cluster size)");
        return false;
    }
    return true;
}

// Bytes of guest data of in_bs that a copy must store: every cluster that
// holds data (not zeroes) defined somewhere in its chain.
static bool measure_source_data(BlockDriverState *in_bs, int64_t ssize, uint64_t cluster_size,
                                uint64_t *data, Error **errp)
{
    int64_t pnum;
    for (int64_t offset = 0; offset < ssize; offset += pnum) {
        int ret = bdrv_block_status_above(in_bs, nullptr, offset, ssize - offset, &pnum, nullptr,
                                          nullptr);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Unable to get block status");
            return false;
        }
        if (pnum <= 0) {
            break;
        }
        if (ret & BDRV_BLOCK_ZERO) {
            continue;
        }
        if ((ret & (BDRV_BLOCK_DATA | BDRV_BLOCK_ALLOCATED)) ==
            (BDRV_BLOCK_DATA | BDRV_BLOCK_ALLOCATED)) {
            // Whole clusters: the walk goes on after this one's last cluster.
            pnum = (int64_t)round_up((uint64_t)(offset + pnum), cluster_size) - offset;
            *data += (uint64_t)offset % cluster_size + (uint64_t)pnum;
        }
    }
    return true;
}

// The creation options measurement reads; they are taken out of the set.
static const char *const measure_keys[] = {
    "extended_l2", "cluster_size", "compat", "refcount_bits", "preallocation",
    "backing_file", "encrypt.format", "size",
};

static BlockMeasureInfo *do_measure(YDict *opts, BlockDriverState *in_bs, Error **errp)
{
    Error *le = nullptr;
    bool extended_l2 = block_opt_bool(opts, "extended_l2", false, &le);
    int64_t cluster_size = le ? 0 : bdrv_measure_opt_size(opts, "cluster_size", 65536, &le);
    if (le) {
        error_propagate(errp, le);
        return nullptr;
    }
    if (cluster_size < 512 || cluster_size > 2 * 1024 * 1024 ||
        (cluster_size & (cluster_size - 1))) {
        error_setg(errp, "Cluster size must be a power of two between %d and %dk", 512, 2048);
        return nullptr;
    }
    if (extended_l2 && cluster_size < 16384) {
        error_setg(errp, "Extended L2 entries are only supported with cluster sizes of at least "
                         "%u bytes", 16384);
        return nullptr;
    }

    int version = 3;
    const char *compat = block_opt_str(opts, "compat");
    if (compat && !strcmp(compat, "0.10")) {
        version = 2;
    } else if (compat && strcmp(compat, "1.1")) {
        error_setg(errp, "Invalid compatibility level: '%s'", compat);
        return nullptr;
    } else if (!compat && ydict_haskey(opts, "compat")) {
        error_setg(errp, "Parameter '%s' expects a string", "compat");
        return nullptr;
    }
    if (extended_l2 && version < 3) {
        error_setg(errp, "Extended L2 entries are only supported with compatibility level 1.1 "
                         "and above (use compat=1.1 or greater)");
        return nullptr;
    }

    int64_t refcount_bits = block_opt_int(opts, "refcount_bits", 16, &le);
    if (le) {
        error_propagate(errp, le);
        return nullptr;
    }
    if (refcount_bits <= 0 || refcount_bits > 64 || (refcount_bits & (refcount_bits - 1))) {
        error_setg(errp, "Refcount width must be a power of two and may not exceed 64 bits");
        return nullptr;
    }
    if (version < 3 && refcount_bits != 16) {
        error_setg(errp, "Different refcount widths than 16 bits require compatibility level 1.1 "
                         "or above (use compat=1.1 or greater)");
        return nullptr;
    }
    int refcount_order = __builtin_ctzll((uint64_t)refcount_bits);

    PreallocMode prealloc = PREALLOC_MODE_OFF;
    const char *prealloc_s = block_opt_str(opts, "preallocation");
    if (prealloc_s) {
        prealloc = (PreallocMode)yapi_enum_parse(&PreallocMode_lookup, prealloc_s, PREALLOC_MODE_OFF,
                                                 &le);
        if (le) {
            error_propagate(errp, le);
            return nullptr;
        }
    }
    bool has_backing = ydict_haskey(opts, "backing_file");

    const char *encrypt_format = block_opt_str(opts, "encrypt.format");
    if (encrypt_format && !strcmp(encrypt_format, "luks")) {
        // The LUKS header's size depends on the cipher, which this build
        // does not have.
        error_setg(errp, "Encrypted images cannot be measured: this build has no cipher");
        return nullptr;
    }

    uint64_t cs = (uint64_t)cluster_size;
    uint64_t l2_entry_size = extended_l2 ? 16 : 8;
    uint64_t virtual_size = 0;
    uint64_t data = 0;
    if (!in_bs) {
        int64_t size = bdrv_measure_opt_size(opts, "size", 0, &le);
        if (le) {
            error_propagate(errp, le);
            return nullptr;
        }
        virtual_size = round_up((uint64_t)size, cs);
    } else {
        int64_t ssize = bdrv_getlength(in_bs);
        if (ssize < 0) {
            error_setg_errno(errp, (int)-ssize, "Unable to get image virtual_size");
            return nullptr;
        }
        virtual_size = round_up((uint64_t)ssize, cs);
        if (has_backing) {
            // The new image must not read anything through its backing file.
            data = virtual_size;
        } else if (check_l1_size(virtual_size, cs, l2_entry_size, nullptr) &&
                   !measure_source_data(in_bs, ssize, cs, &data, errp)) {
            return nullptr;
        }
    }
    // Checked on the size that is measured, whether given or the source's.
    if (!check_l1_size(virtual_size, cs, l2_entry_size, errp)) {
        return nullptr;
    }

    uint64_t clusters = virtual_size / cs;
    uint64_t l2_tables = div_up(clusters, cs / l2_entry_size);
    uint64_t l2_bytes = round_up(clusters, cs / l2_entry_size) * l2_entry_size;
    uint64_t l1_bytes = round_up(l2_tables, cs / 8) * 8;
    // The header cluster, the tables and the data; then the refcount
    // structures that count all of them.
    uint64_t meta = virtual_size + cs + l2_bytes + l1_bytes;
    uint64_t full = meta + (uint64_t)qcow2_refcount_metadata_size((int64_t)(meta / cs), cs,
                                                                  refcount_order, false, nullptr);

    BlockMeasureInfo *info = g_new0(BlockMeasureInfo, 1);
    info->fully_allocated = (int64_t)full;
    if (prealloc == PREALLOC_MODE_FALLOC || prealloc == PREALLOC_MODE_FULL) {
        info->required = (int64_t)full;
    } else {
        info->required = (int64_t)(full - virtual_size + data);
    }
    if (version >= 3 && in_bs && bdrv_supports_persistent_dirty_bitmap(in_bs)) {
        info->has_bitmaps = true;
        info->bitmaps = (int64_t)qcow2_get_persistent_dirty_bitmap_size(in_bs, (uint32_t)cs);
    }
    return info;
}

BlockMeasureInfo *qcow2_measure(YDict *opts, BlockDriverState *in_bs, Error **errp)
{
    BlockMeasureInfo *info = do_measure(opts, in_bs, errp);
    for (const char *key : measure_keys) {
        ydict_del(opts, key);
    }
    return info;
}
