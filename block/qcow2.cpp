// The qcow2 format driver: header, open and close, the read and write path,
// zero writes, discard, resize, creation and the check entry point.
#include "block/qcow2.h"
#include "block/img-create.h"
#include "block/aio-task.h"
#include "block/dirty-bitmap.h"
#include "block/drive.h"
#include "yapi/yapi-events-block-core.h"
#include "yapi/yapi-types-block-core.h"
#include "block/options.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>
#include <zlib.h>

#include "util/thread-pool.h"

#include <vector>

#include "util/cutils.h"
#include "util/error.h"
#include "util/memalign.h"
#include "yobject/block-ydict.h"
#include "yobject/yobject.h"

#define HEADER_V3_LEN 112
#define EXT_BACKING_FORMAT 0xE2792ACAu
#define EXT_FEATURE_TABLE 0x6803F857u
#define EXT_CRYPTO_HEADER 0x0537BE77u
#define EXT_BITMAPS 0x23852875u
#define EXT_DATA_FILE 0x44415441u

static uint32_t be32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return GUINT32_FROM_BE(v); }
static uint64_t be64(const uint8_t *p) { uint64_t v; memcpy(&v, p, 8); return GUINT64_FROM_BE(v); }
static void put32(uint8_t *p, uint32_t v) { v = GUINT32_TO_BE(v); memcpy(p, &v, 4); }
static void put64(uint8_t *p, uint64_t v) { v = GUINT64_TO_BE(v); memcpy(p, &v, 8); }

Qcow2ClusterType qcow2_get_cluster_type(BlockDriverState *bs, uint64_t l2_entry)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (l2_entry & QCOW_OFLAG_COMPRESSED) {
        return QCOW2_CLUSTER_COMPRESSED;
    }
    // With an external data file, offset 0 with the copied flag is the
    // data file's first cluster.
    bool mapped = (l2_entry & L2E_OFFSET_MASK) ||
                  ((l2_entry & QCOW_OFLAG_COPIED) && s->data_file && s->data_file != bs->file);
    // With subclusters the bitmap says what reads as zeroes.
    if ((l2_entry & QCOW_OFLAG_ZERO) && s->qcow_version >= 3 && !has_subclusters(s)) {
        return mapped ? QCOW2_CLUSTER_ZERO_ALLOC : QCOW2_CLUSTER_ZERO_PLAIN;
    }
    return mapped ? QCOW2_CLUSTER_NORMAL : QCOW2_CLUSTER_UNALLOCATED;
}

Qcow2SubclusterType qcow2_get_subcluster_type(BlockDriverState *bs, uint64_t l2_entry,
                                              uint64_t l2_bitmap, int sc_index)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    assert(sc_index >= 0 && sc_index < s->subclusters_per_cluster);
    Qcow2ClusterType type = qcow2_get_cluster_type(bs, l2_entry);
    if (!has_subclusters(s)) {
        switch (type) {
        case QCOW2_CLUSTER_COMPRESSED:
            return QCOW2_SUBCLUSTER_COMPRESSED;
        case QCOW2_CLUSTER_NORMAL:
            return QCOW2_SUBCLUSTER_NORMAL;
        case QCOW2_CLUSTER_ZERO_PLAIN:
            return QCOW2_SUBCLUSTER_ZERO_PLAIN;
        case QCOW2_CLUSTER_ZERO_ALLOC:
            return QCOW2_SUBCLUSTER_ZERO_ALLOC;
        case QCOW2_CLUSTER_UNALLOCATED:
        default:
            return QCOW2_SUBCLUSTER_UNALLOCATED_PLAIN;
        }
    }
    uint32_t alloc = (uint32_t)l2_bitmap;
    uint32_t zero = (uint32_t)(l2_bitmap >> 32);
    uint32_t bit = UINT32_C(1) << sc_index;
    switch (type) {
    case QCOW2_CLUSTER_COMPRESSED:
        return QCOW2_SUBCLUSTER_COMPRESSED;
    case QCOW2_CLUSTER_NORMAL:
        if (alloc & zero) {
            return QCOW2_SUBCLUSTER_INVALID;
        }
        if (zero & bit) {
            return QCOW2_SUBCLUSTER_ZERO_ALLOC;
        }
        return (alloc & bit) ? QCOW2_SUBCLUSTER_NORMAL : QCOW2_SUBCLUSTER_UNALLOCATED_ALLOC;
    case QCOW2_CLUSTER_UNALLOCATED:
        if (alloc) {
            return QCOW2_SUBCLUSTER_INVALID;
        }
        return (zero & bit) ? QCOW2_SUBCLUSTER_ZERO_PLAIN : QCOW2_SUBCLUSTER_UNALLOCATED_PLAIN;
    default:
        // Zero clusters do not exist with subclusters.
        return QCOW2_SUBCLUSTER_INVALID;
    }
}

// Number of consecutive set bits of v from bit 0.
static int count_ones_from_0(uint32_t v)
{
    return v == UINT32_MAX ? 32 : __builtin_ctz(~v);
}

int qcow2_get_subcluster_range_type(BlockDriverState *bs, uint64_t l2_entry, uint64_t l2_bitmap,
                                    int sc_from, Qcow2SubclusterType *type)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    *type = qcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, sc_from);
    if (*type == QCOW2_SUBCLUSTER_INVALID) {
        return -EINVAL;
    }
    if (!has_subclusters(s) || *type == QCOW2_SUBCLUSTER_COMPRESSED) {
        return s->subclusters_per_cluster - sc_from;
    }
    uint32_t below = sc_from ? qcow2_subcluster_mask(0, sc_from) : 0;
    uint32_t alloc = (uint32_t)l2_bitmap;
    uint32_t zero = (uint32_t)(l2_bitmap >> 32);
    switch (*type) {
    case QCOW2_SUBCLUSTER_NORMAL:
        return count_ones_from_0(alloc | below) - sc_from;
    case QCOW2_SUBCLUSTER_ZERO_PLAIN:
    case QCOW2_SUBCLUSTER_ZERO_ALLOC:
        return count_ones_from_0(zero | below) - sc_from;
    default: {
        uint32_t v = (alloc | zero) & ~below;
        return (v ? __builtin_ctz(v) : 32) - sc_from;
    }
    }
}

static void data_io_begin(Qcow2State *s)
{
    s->data_io_in_flight++;
}

static void data_io_end(Qcow2State *s)
{
    if (--s->data_io_in_flight == 0) {
        yavo_co_queue_restart_all(&s->data_io_done);
    }
}

// Called with the image lock held: no new transfer can start meanwhile.
static void wait_data_io(Qcow2State *s)
{
    while (s->data_io_in_flight) {
        yavo_co_queue_wait_impl(&s->data_io_done, nullptr, 0);
    }
}

// ---------------------------------------------------------------------------
// Header

int qcow2_update_header(BlockDriverState *bs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int64_t cs = s->cluster_size;
    uint8_t *buf = (uint8_t *)yavo_memalign(4096, cs);
    memset(buf, 0, cs);
    size_t hlen = s->qcow_version >= 3 ? HEADER_V3_LEN + s->unknown_header_fields_size : 72;
    put32(buf + 0, QCOW_MAGIC);
    put32(buf + 4, s->qcow_version);
    put32(buf + 20, s->cluster_bits);
    put64(buf + 24, s->size);
    put32(buf + 32, s->crypt_method);
    put32(buf + 36, s->l1_size);
    put64(buf + 40, s->l1_table_offset);
    put64(buf + 48, s->refcount_table_offset);
    put32(buf + 56, (uint32_t)(((uint64_t)s->refcount_table_size * 8 + cs - 1) / cs));
    put32(buf + 60, s->nb_snapshots);
    put64(buf + 64, s->snapshots_offset);
    if (s->qcow_version >= 3) {
        put64(buf + 72, s->incompatible_features);
        put64(buf + 80, s->compatible_features);
        put64(buf + 88, s->autoclear_features);
        put32(buf + 96, s->refcount_order);
        put32(buf + 100, (uint32_t)hlen);
        buf[104] = 0;  // zlib
        if (s->unknown_header_fields_size) {
            memcpy(buf + HEADER_V3_LEN, s->unknown_header_fields, s->unknown_header_fields_size);
        }
    }
    size_t p = hlen;
    auto ext = [&](uint32_t type, const void *data, size_t len) -> bool {
        size_t padded = (len + 7) & ~(size_t)7;
        if (p + 8 + padded > (size_t)cs) {
            return false;
        }
        put32(buf + p, type);
        put32(buf + p + 4, (uint32_t)len);
        if (len) {
            memcpy(buf + p + 8, data, len);
        }
        p += 8 + padded;
        return true;
    };
    int ret = -ENOSPC;
    if (bs->backing_format[0] && bs->backing_file[0] &&
        !ext(EXT_BACKING_FORMAT, bs->backing_format, strlen(bs->backing_format))) {
        goto out;
    }
    if ((s->incompatible_features & QCOW2_INCOMPAT_DATA_FILE) && s->image_data_file &&
        !ext(EXT_DATA_FILE, s->image_data_file, strlen(s->image_data_file))) {
        goto out;
    }
    if (s->qcow_version >= 3 && cs > 4096) {
        static const struct { uint8_t type, bit; const char *name; } features[] = {
            {0, 0, "dirty bit"}, {0, 1, "corrupt bit"}, {0, 2, "external data file"},
            {0, 3, "compression type"}, {0, 4, "extended L2 entries"},
            {1, 0, "lazy refcounts"}, {2, 0, "bitmaps"}, {2, 1, "raw external data"},
        };
        uint8_t table[8 * 48];
        memset(table, 0, sizeof(table));
        for (int i = 0; i < 8; i++) {
            table[i * 48] = features[i].type;
            table[i * 48 + 1] = features[i].bit;
            strncpy((char *)table + i * 48 + 2, features[i].name, 46);
        }
        if (!ext(EXT_FEATURE_TABLE, table, sizeof(table))) {
            goto out;
        }
    }
    if (s->nb_bitmaps) {
        uint8_t bx[24];
        put32(bx, s->nb_bitmaps);
        put32(bx + 4, 0);
        put64(bx + 8, s->bitmap_directory_size);
        put64(bx + 16, s->bitmap_directory_offset);
        if (!ext(EXT_BITMAPS, bx, sizeof(bx))) {
            goto out;
        }
    }
    if (s->unknown_exts_size) {
        if (p + s->unknown_exts_size > (size_t)cs) {
            goto out;
        }
        memcpy(buf + p, s->unknown_exts, s->unknown_exts_size);
        p += s->unknown_exts_size;
    }
    if (!ext(0, nullptr, 0)) {
        goto out;
    }
    if (bs->backing_file[0]) {
        size_t blen = strlen(bs->backing_file);
        if (p + blen > (size_t)cs) {
            goto out;
        }
        memcpy(buf + p, bs->backing_file, blen);
        put64(buf + 8, p);
        put32(buf + 16, (uint32_t)blen);
    }
    ret = bdrv_co_pwrite(bs->file, 0, cs, buf, BDRV_REQ_NONE);
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
out:
    yavo_vfree(buf);
    return ret;
}

void qcow2_signal_corruption(BlockDriverState *bs, bool fatal, int64_t offset, int64_t size,
                             const char *fmt, ...)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    fatal = fatal && !bs->read_only;
    if (s->signaled_corruption &&
        (!fatal || (s->incompatible_features & QCOW2_INCOMPAT_CORRUPT))) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    if (fatal) {
        fprintf(stderr, "qcow2: Marking image as corrupt: %s; further corruption events will be "
                        "suppressed\n", msg);
    } else {
        fprintf(stderr, "qcow2: Image is corrupt: %s; further non-fatal corruption events will "
                        "be suppressed\n", msg);
    }
    // The device is the drive whose root the node is; none otherwise.
    const char *name = bdrv_get_device_or_node_name(bs);
    yapi_event_send_block_image_corrupted(name == bs->node_name ? "" : name,
                                          bs->node_name[0] ? bs->node_name : nullptr, msg,
                                          offset >= 0, offset, size >= 0, size, fatal);
    if (fatal) {
        s->incompatible_features |= QCOW2_INCOMPAT_CORRUPT;
        qcow2_update_header(bs);
        s->broken = true;
    }
    s->signaled_corruption = true;
}

int qcow2_validate_table(BlockDriverState *bs, uint64_t offset, uint64_t entries,
                         size_t entry_len, int64_t max_size_bytes, const char *table_name,
                         Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (entries > (uint64_t)max_size_bytes / entry_len) {
        error_setg(errp, "%s too large", table_name);
        return -EFBIG;
    }
    if (offset > (uint64_t)INT64_MAX - entries * entry_len ||
        (offset & (s->cluster_size - 1))) {
        error_setg(errp, "%s offset invalid", table_name);
        return -EINVAL;
    }
    return 0;
}

static bool ranges_overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen)
{
    return alen && blen && a < b + blen && b < a + alen;
}

// Whether [offset, offset + size) meets a cluster one of the table's entries
// points to; an entry with no offset points nowhere.
static bool overlaps_pointed_cluster(const uint64_t *table, uint32_t entries, uint64_t mask,
                                     uint64_t offset, uint64_t size, uint64_t cs)
{
    for (uint32_t i = 0; i < entries; i++) {
        uint64_t target = table[i] & mask;
        if (target && ranges_overlap(offset, size, target, cs)) {
            return true;
        }
    }
    return false;
}

int qcow2_pre_write_overlap_check(BlockDriverState *bs, int ign, int64_t offset, int64_t size)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int chk = s->overlap_check & ~ign;
    int64_t cs = s->cluster_size;
    int hit = 0;
    if ((chk & QCOW2_OL_MAIN_HEADER) && offset < cs) {
        hit = QCOW2_OL_MAIN_HEADER;
    } else if ((chk & QCOW2_OL_ACTIVE_L1) &&
               ranges_overlap(offset, size, s->l1_table_offset, (uint64_t)s->l1_size * 8)) {
        hit = QCOW2_OL_ACTIVE_L1;
    } else if ((chk & QCOW2_OL_REFCOUNT_TABLE) &&
               ranges_overlap(offset, size, s->refcount_table_offset,
                              (uint64_t)s->refcount_table_size * 8)) {
        hit = QCOW2_OL_REFCOUNT_TABLE;
    } else if ((chk & QCOW2_OL_SNAPSHOT_TABLE) &&
               ranges_overlap(offset, size, s->snapshots_offset, s->snapshots_size)) {
        hit = QCOW2_OL_SNAPSHOT_TABLE;
    } else if ((chk & QCOW2_OL_BITMAP_DIRECTORY) &&
               ranges_overlap(offset, size, s->bitmap_directory_offset,
                              s->bitmap_directory_size)) {
        hit = QCOW2_OL_BITMAP_DIRECTORY;
    }
    if (!hit && (chk & QCOW2_OL_ACTIVE_L2) &&
        overlaps_pointed_cluster(s->l1_table, s->l1_size, L1E_OFFSET_MASK, offset, size, cs)) {
        hit = QCOW2_OL_ACTIVE_L2;
    }
    if (!hit && (chk & QCOW2_OL_REFCOUNT_BLOCK) &&
        overlaps_pointed_cluster(s->refcount_table,
                                 MIN(s->refcount_table_size, s->max_refcount_table_index + 1),
                                 REFT_OFFSET_MASK, offset, size, cs)) {
        hit = QCOW2_OL_REFCOUNT_BLOCK;
    }
    if (!hit && (chk & QCOW2_OL_INACTIVE_L1)) {
        for (uint32_t i = 0; i < s->nb_snapshots && s->snapshots; i++) {
            if (ranges_overlap(offset, size, s->snapshots[i].l1_table_offset,
                               (uint64_t)s->snapshots[i].l1_size * 8)) {
                hit = QCOW2_OL_INACTIVE_L1;
                break;
            }
        }
    }
    if (!hit) {
        return 0;
    }
    static const char *const names[] = {"qcow2_header", "active L1 table", "active L2 table",
                                        "refcount table", "refcount block", "snapshot table",
                                        "inactive L1 table", "inactive L2 table",
                                        "bitmap directory"};
    qcow2_signal_corruption(bs, true, offset, size,
                            "Preventing invalid write on metadata (overlaps with %s)",
                            names[__builtin_ctz(hit)]);
    return -EIO;
}

// Reads the header extensions of [start, end); unknown ones are kept.
static int read_extensions(BlockDriverState *bs, uint64_t start, uint64_t end, bool *need_update,
                           Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t p = start;
    GByteArray *unknown = g_byte_array_new();
    int ret = 0;
    while (p < end) {
        uint8_t eh[8];
        if (end - p < 8) {
            error_setg(errp, "Header extension too large");
            ret = -EINVAL;
            break;
        }
        ret = bdrv_co_pread(bs->file, p, 8, eh, BDRV_REQ_NONE);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "qcow2_read_extension: ERROR: pread fail from offset %llu",
                             (unsigned long long)p);
            break;
        }
        uint32_t type = be32(eh), len = be32(eh + 4);
        p += 8;
        if (len > end - p) {
            error_setg(errp, "Header extension too large");
            ret = -EINVAL;
            break;
        }
        if (type == 0) {
            break;
        }
        switch (type) {
        case EXT_BACKING_FORMAT:
            if (len >= sizeof(bs->backing_format)) {
                error_setg(errp, "ERROR: ext_backing_format: len=%u too large (>=%zu)", len,
                           sizeof(bs->backing_format));
                ret = -EINVAL;
                break;
            }
            memset(bs->backing_format, 0, sizeof(bs->backing_format));
            ret = bdrv_co_pread(bs->file, p, len, bs->backing_format, BDRV_REQ_NONE);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "ERROR: ext_backing_format: Could not read format name");
            }
            break;
        case EXT_FEATURE_TABLE:
            break;  // rewritten from our own table
        case EXT_CRYPTO_HEADER:
            if (s->crypt_method != 2) {
                error_setg(errp, "CRYPTO header extension only expected with LUKS encryption method");
                ret = -EINVAL;
            }
            break;
        case EXT_BITMAPS: {
            if (len != 24) {
                error_setg(errp, "bitmaps_ext: Invalid extension length");
                ret = -EINVAL;
                break;
            }
            if (!(s->autoclear_features & QCOW2_AUTOCLEAR_BITMAPS)) {
                // Written by a program that did not keep the bitmaps up to
                // date: they are dropped, their clusters leak.
                if (s->qcow_version < 3) {
                    fprintf(stderr, "This qcow2 v2 image contains bitmaps, but they may have been "
                                    "modified by a program without persistent bitmap support; so "
                                    "now they must all be considered inconsistent\n");
                } else {
                    fprintf(stderr, "a program lacking bitmap support modified this file, so all "
                                    "bitmaps are now considered inconsistent\n");
                }
                fprintf(stderr, "Some clusters may be leaked, run 'yavo-img check -r' on the "
                                "image file to fix.\n");
                *need_update = true;
                break;
            }
            uint8_t bx[24];
            ret = bdrv_co_pread(bs->file, p, 24, bx, BDRV_REQ_NONE);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "bitmaps_ext: Could not read ext header");
                break;
            }
            uint32_t nb = be32(bx), reserved = be32(bx + 4);
            uint64_t dsize = be64(bx + 8), doff = be64(bx + 16);
            ret = -EINVAL;
            if (reserved) {
                error_setg(errp, "bitmaps_ext: Reserved field is not zero");
            } else if (nb > 65535) {
                error_setg(errp, "bitmaps_ext: Image has %u bitmaps, exceeding the YAVO supported "
                                 "maximum of %d",
                           nb, 65535);
            } else if (nb == 0) {
                error_setg(errp, "found bitmaps extension with zero bitmaps");
            } else if (doff & (uint64_t)(s->cluster_size - 1)) {
                error_setg(errp, "bitmaps_ext: invalid bitmap directory offset");
            } else if (dsize > 0x3FFFC00) {
                error_setg(errp, "bitmaps_ext: bitmap directory size (%llu) exceeds the maximum "
                                 "supported size (%d)",
                           (unsigned long long)dsize, 0x3FFFC00);
            } else {
                s->nb_bitmaps = nb;
                s->bitmap_directory_size = dsize;
                s->bitmap_directory_offset = doff;
                ret = 0;
            }
            break;
        }
        case EXT_DATA_FILE:
            g_free(s->image_data_file);
            s->image_data_file = (char *)g_malloc0((size_t)len + 1);
            ret = bdrv_co_pread(bs->file, p, len, s->image_data_file, BDRV_REQ_NONE);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "ERROR: Could not read data file name");
            }
            break;
        default: {
            size_t padded = (len + 7) & ~(size_t)7;
            size_t old = unknown->len;
            g_byte_array_set_size(unknown, old + 8 + padded);
            memcpy(unknown->data + old, eh, 8);
            memset(unknown->data + old + 8, 0, padded);
            ret = bdrv_co_pread(bs->file, p, len, unknown->data + old + 8, BDRV_REQ_NONE);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "ERROR: unknown extension: Could not read data");
            }
            break;
        }
        }
        if (ret < 0) {
            break;
        }
        p += (len + 7) & ~(uint64_t)7;
    }
    if (ret >= 0) {
        s->unknown_exts_size = unknown->len;
        s->unknown_exts = (uint8_t *)g_byte_array_free(unknown, false);
    } else {
        g_byte_array_free(unknown, true);
    }
    return ret < 0 ? ret : 0;
}

// ---------------------------------------------------------------------------
// Runtime options (open and reopen)

static const char *const qcow2_overlap_names[] = {
    "main-header",   "active-l1",      "active-l2",   "refcount-table",    "refcount-block",
    "snapshot-table", "inactive-l1",   "inactive-l2", "bitmap-directory",
};

static const char *const qcow2_mutable_opts[] = {
    "lazy-refcounts",
    "pass-discard-request",
    "pass-discard-snapshot",
    "pass-discard-other",
    "discard-no-unref",
    "overlap-check",
    "overlap-check.template",
    "overlap-check.main-header",
    "overlap-check.active-l1",
    "overlap-check.active-l2",
    "overlap-check.refcount-table",
    "overlap-check.refcount-block",
    "overlap-check.snapshot-table",
    "overlap-check.inactive-l1",
    "overlap-check.inactive-l2",
    "overlap-check.bitmap-directory",
    "cache-size",
    "l2-cache-size",
    "l2-cache-entry-size",
    "refcount-cache-size",
    "cache-clean-interval",
    nullptr,
};

static void qcow2_runtime_opts_discard(Qcow2RuntimeOpts *r)
{
    qcow2_cache_destroy(&r->l2_cache);
    qcow2_cache_destroy(&r->refcount_cache);
}

// A size option: a number, or from the command line a number with an
// optional suffix (k, M, G, ...). *given tells whether it was there.
static bool opt_size(YDict *options, const char *key, uint64_t *v, bool *given, Error **errp)
{
    YObject *o = ydict_get(options, key);
    *given = o != nullptr;
    if (!o) {
        return true;
    }
    if (yobject_type(o) == YTYPE_YSTRING) {
        const char *str = ystring_get_str(yobject_to_ystring(o));
        const char *end;
        uint64_t r;
        if (yavo_strtosz(str, &end, &r) == 0 && !*end) {
            *v = r;
            ydict_del(options, key);
            return true;
        }
    } else if (yobject_type(o) == YTYPE_YNUM) {
        int64_t r;
        if (ynum_get_try_int(yobject_to_ynum(o), &r) && r >= 0) {
            *v = (uint64_t)r;
            ydict_del(options, key);
            return true;
        }
    }
    error_setg(errp, "Parameter '%s' expects a size", key);
    return false;
}

// A boolean runtime option, taken out of options; def when absent.
static bool take_bool(YDict *options, const char *key, bool def, Error **errp)
{
    bool v = block_opt_bool(options, key, def, errp);
    ydict_del(options, key);
    return v;
}

// The cache sizes in bytes from "cache-size", "l2-cache-size",
// "refcount-cache-size" and "l2-cache-entry-size".
static int read_cache_sizes(BlockDriverState *bs, YDict *options, uint64_t *l2_cache,
                            uint64_t *refcount_cache, uint64_t *l2_entry_size, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t combined = 0, l2 = UINT64_C(8) << 20, rc = 0, entry = (uint64_t)s->cluster_size;
    bool has_combined, has_l2, has_rc, has_entry;
    if (!opt_size(options, "cache-size", &combined, &has_combined, errp) ||
        !opt_size(options, "l2-cache-size", &l2, &has_l2, errp) ||
        !opt_size(options, "refcount-cache-size", &rc, &has_rc, errp) ||
        !opt_size(options, "l2-cache-entry-size", &entry, &has_entry, errp)) {
        return -EINVAL;
    }
    uint64_t clusters = (s->size + s->cluster_size - 1) / s->cluster_size;
    uint64_t max_l2_cache = clusters * (uint64_t)l2_entry_bytes(s);
    max_l2_cache = (max_l2_cache + s->cluster_size - 1) / s->cluster_size * s->cluster_size;
    uint64_t min_rc = 4 * (uint64_t)s->cluster_size;
    l2 = MIN(l2, max_l2_cache);
    if (has_combined) {
        if (has_l2 && has_rc) {
            error_setg(errp, "cache-size, l2-cache-size and refcount-cache-size may not be set "
                             "at the same time");
            return -EINVAL;
        }
        if (has_l2 && l2 > combined) {
            error_setg(errp, "l2-cache-size may not exceed cache-size");
            return -EINVAL;
        }
        if (has_rc && rc > combined) {
            error_setg(errp, "refcount-cache-size may not exceed cache-size");
            return -EINVAL;
        }
        if (has_l2) {
            rc = combined - l2;
        } else if (has_rc) {
            l2 = combined - rc;
        } else if (combined < max_l2_cache + min_rc) {
            rc = MIN(combined, min_rc);
            l2 = combined - rc;
        } else {
            l2 = max_l2_cache;
            rc = combined - l2;
        }
    }
    if (!has_entry && l2 < max_l2_cache) {
        entry = MIN((uint64_t)s->cluster_size, UINT64_C(4096));
    }
    if (entry < 512 || entry > (uint64_t)s->cluster_size || (entry & (entry - 1))) {
        error_setg(errp, "L2 cache entry size must be a power of two between %d and the cluster "
                         "size (%d)", 512, (int)s->cluster_size);
        return -EINVAL;
    }
    *l2_cache = l2;
    *refcount_cache = rc;
    *l2_entry_size = entry;
    return 0;
}

int qcow2_update_options_prepare(BlockDriverState *bs, Qcow2RuntimeOpts *r, YDict *options,
                                 int flags, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    Error *le = nullptr;
    int ret;
    memset(r, 0, sizeof(*r));

    uint64_t l2_cache, refcount_cache, l2_entry_size;
    ret = read_cache_sizes(bs, options, &l2_cache, &refcount_cache, &l2_entry_size, errp);
    if (ret < 0) {
        return ret;
    }
    // Each L2 cache entry holds a slice of l2_entry_size bytes of a table.
    if (l2_cache / l2_entry_size > INT32_MAX) {
        error_setg(errp, "L2 cache size too big");
        return -EINVAL;
    }
    uint64_t l2_entries = l2_cache / l2_entry_size;
    uint64_t rc_entries = refcount_cache / (uint64_t)s->cluster_size;
    l2_entries = MAX(l2_entries, UINT64_C(2));
    rc_entries = MAX(rc_entries, UINT64_C(4));
    if (rc_entries > INT32_MAX) {
        error_setg(errp, "Refcount cache size too big");
        return -EINVAL;
    }
    r->l2_cache_bytes = l2_cache;
    r->refcount_cache_bytes = refcount_cache;
    r->l2_entry_size = l2_entry_size;
    r->l2_slice_size = (int)(l2_entry_size / l2_entry_bytes(s));

    r->cache_clean_interval = block_opt_int(options, "cache-clean-interval", 0, &le);
    ydict_del(options, "cache-clean-interval");
    if (le) {
        error_propagate(errp, le);
        return -EINVAL;
    }
    if (r->cache_clean_interval) {
        error_setg(errp, "cache-clean-interval not supported on this host");
        return -EINVAL;
    }

    r->use_lazy_refcounts =
        take_bool(options, "lazy-refcounts",
                  (s->compatible_features & QCOW2_COMPAT_LAZY_REFCOUNTS) != 0, &le);
    if (le) {
        error_propagate(errp, le);
        return -EINVAL;
    }
    if (r->use_lazy_refcounts && s->qcow_version < 3) {
        error_setg(errp, "Lazy refcounts require a qcow2 image with at least yavo 1.1 "
                         "compatibility level");
        return -EINVAL;
    }

    const char *ol = block_opt_str(options, "overlap-check");
    const char *tmpl = block_opt_str(options, "overlap-check.template");
    if ((ydict_haskey(options, "overlap-check") && !ol) ||
        (ydict_haskey(options, "overlap-check.template") && !tmpl)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: string",
                   ydict_haskey(options, "overlap-check") && !ol ? "overlap-check"
                                                                 : "overlap-check.template");
        return -EINVAL;
    }
    if (ol && tmpl && strcmp(ol, tmpl)) {
        error_setg(errp, "Conflicting values for qcow2 options 'overlap-check' ('%s') and "
                         "'overlap-check.template' ('%s')", ol, tmpl);
        return -EINVAL;
    }
    const char *t = ol ? ol : tmpl ? tmpl : "cached";
    int mask;
    if (!strcmp(t, "none")) {
        mask = 0;
    } else if (!strcmp(t, "constant")) {
        mask = 0x12B;
    } else if (!strcmp(t, "cached")) {
        mask = 0x17F;
    } else if (!strcmp(t, "all")) {
        mask = 0x1FF;
    } else {
        error_setg(errp, "Unsupported value '%s' for qcow2 option 'overlap-check'. Allowed are "
                         "any of the following: none, constant, cached, all", t);
        return -EINVAL;
    }
    ydict_del(options, "overlap-check");
    ydict_del(options, "overlap-check.template");
    for (int i = 0; i < (int)G_N_ELEMENTS(qcow2_overlap_names); i++) {
        g_autofree char *key = g_strdup_printf("overlap-check.%s", qcow2_overlap_names[i]);
        if (take_bool(options, key, mask & (1 << i), &le)) {
            mask |= 1 << i;
        } else {
            mask &= ~(1 << i);
        }
        if (le) {
            error_propagate(errp, le);
            return -EINVAL;
        }
    }
    r->overlap_check = mask;

    r->discard_passthrough[QCOW2_DISCARD_NEVER] = false;
    r->discard_passthrough[QCOW2_DISCARD_ALWAYS] = true;
    r->discard_passthrough[QCOW2_DISCARD_REQUEST] =
        take_bool(options, "pass-discard-request", (flags & BDRV_O_UNMAP) != 0, &le);
    if (!le) {
        r->discard_passthrough[QCOW2_DISCARD_SNAPSHOT] =
            take_bool(options, "pass-discard-snapshot", true, &le);
    }
    if (!le) {
        r->discard_passthrough[QCOW2_DISCARD_OTHER] =
            take_bool(options, "pass-discard-other", false, &le);
    }
    if (!le) {
        r->discard_no_unref = take_bool(options, "discard-no-unref", false, &le);
    }
    if (le) {
        error_propagate(errp, le);
        return -EINVAL;
    }
    if (r->discard_no_unref && s->qcow_version < 3) {
        error_setg(errp, "discard-no-unref is only supported since qcow2 version 3");
        return -EINVAL;
    }

    if (qcow2_cache_init(&r->l2_cache, (int)l2_entries, (int64_t)l2_entry_size,
                         s->cluster_size) < 0 ||
        qcow2_cache_init(&r->refcount_cache, (int)rc_entries, s->cluster_size,
                         s->cluster_size) < 0) {
        qcow2_runtime_opts_discard(r);
        error_setg(errp, "Could not allocate metadata caches");
        return -ENOMEM;
    }
    return 0;
}

void qcow2_update_options_commit(BlockDriverState *bs, Qcow2RuntimeOpts *r)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // Whatever the old caches held was written when the change was prepared
    // (a broken image writes nothing any more).
    assert(s->broken || !s->l2_cache.dirty || !qcow2_cache_has_dirty(&s->l2_cache));
    assert(s->broken || !s->refcount_cache.dirty ||
           !qcow2_cache_has_dirty(&s->refcount_cache));
    qcow2_cache_destroy(&s->l2_cache);
    qcow2_cache_destroy(&s->refcount_cache);
    s->l2_cache = r->l2_cache;
    s->refcount_cache = r->refcount_cache;
    memset(&r->l2_cache, 0, sizeof(r->l2_cache));
    memset(&r->refcount_cache, 0, sizeof(r->refcount_cache));
    s->l2_cache_bytes = r->l2_cache_bytes;
    s->refcount_cache_bytes = r->refcount_cache_bytes;
    s->l2_entry_size = r->l2_entry_size;
    s->l2_slice_size = r->l2_slice_size;
    s->overlap_check = r->overlap_check;
    s->use_lazy_refcounts = r->use_lazy_refcounts;
    memcpy(s->discard_passthrough, r->discard_passthrough, sizeof(s->discard_passthrough));
    s->discard_no_unref = r->discard_no_unref;
    s->cache_clean_interval = r->cache_clean_interval;
}

// A reopen keeps the old runtime options the new ones do not replace; a
// new overlap template replaces the old per-check choices, and a new
// combined cache size the old single ones.
static void qcow2_join_options(YDict *options, YDict *old_options)
{
    bool new_overlap = ydict_haskey(options, "overlap-check") ||
                       ydict_haskey(options, "overlap-check.template");
    bool new_combined = ydict_haskey(options, "cache-size");
    if (new_overlap) {
        ydict_del(old_options, "overlap-check");
        ydict_del(old_options, "overlap-check.template");
        for (int i = 0; i < 8; i++) {
            g_autofree char *key = g_strdup_printf("overlap-check.%s", qcow2_overlap_names[i]);
            ydict_del(old_options, key);
        }
    }
    if (new_combined) {
        ydict_del(old_options, "l2-cache-size");
        ydict_del(old_options, "refcount-cache-size");
    }
    ydict_join(options, old_options, false);
    if (!new_combined && (ydict_haskey(options, "cache-size") ||
                          ydict_haskey(options, "l2-cache-size") ||
                          ydict_haskey(options, "refcount-cache-size"))) {
        ydict_del(options, "cache-size");
    }
}

// Names the unknown incompatible features of an image from its own feature
// name table; bits the table does not name are listed as a number.
static void report_unsupported_features(BlockDriverState *bs, uint64_t start, uint64_t end,
                                        uint64_t unknown, Error **errp)
{
    GString *msg = g_string_new(nullptr);
    uint64_t p = start;
    while (p + 8 <= end) {
        uint8_t eh[8];
        if (bdrv_co_pread(bs->file, p, 8, eh, BDRV_REQ_NONE) < 0) {
            break;
        }
        uint32_t type = be32(eh), len = be32(eh + 4);
        p += 8;
        if (type == 0 || len > end - p) {
            break;
        }
        if (type == EXT_FEATURE_TABLE) {
            std::vector<uint8_t> table(len);
            if (bdrv_co_pread(bs->file, p, len, table.data(), BDRV_REQ_NONE) < 0) {
                break;
            }
            for (size_t e = 0; e + 48 <= len; e += 48) {
                uint8_t kind = table[e], bit = table[e + 1];
                if (kind != 0 || bit > 63 || !(unknown & (UINT64_C(1) << bit))) {
                    continue;
                }
                g_string_append_printf(msg, "%s%.46s", msg->len ? ", " : "",
                                       (const char *)&table[e + 2]);
                unknown &= ~(UINT64_C(1) << bit);
            }
            break;
        }
        p += (len + 7) & ~(uint64_t)7;
    }
    if (unknown) {
        g_string_append_printf(msg, "%sUnknown incompatible feature: %llx", msg->len ? ", " : "",
                               (unsigned long long)unknown);
    }
    error_setg(errp, "Unsupported qcow2 feature(s): %s", msg->str);
    g_string_free(msg, true);
}

static void qcow2_free_state(Qcow2State *s)
{
    g_free(s->l1_table);
    g_free(s->refcount_table);
    g_free(s->unknown_header_fields);
    g_free(s->unknown_exts);
    qcow2_free_snapshots(s);
    qcow2_cache_destroy(&s->l2_cache);
    qcow2_cache_destroy(&s->refcount_cache);
    g_free(s->image_data_file);
    s->image_data_file = nullptr;
}

static int qcow2_co_check_locked(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix);

typedef struct OpenCo {
    BlockDriverState *bs;
    YDict *options;
    int flags;
    Error **errp;
    int ret;
} OpenCo;

// The child that holds guest data: the external data file the options
// name, or else the one the image names, opened as a plain file (never
// probed: its contents are the guest's); without one, the image file.
// A data file opened before (re-reading after migration) is kept.
static int open_data_file(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    bool given = ydict_haskey(options, "data-file") ||
                 ydict_count_prefixed_entries(options, "data-file.");
    if (!(s->incompatible_features & QCOW2_INCOMPAT_DATA_FILE)) {
        if (given) {
            error_setg(errp, "'data-file' can only be set for images with an external data file");
            return -EINVAL;
        }
        if (s->autoclear_features & QCOW2_AUTOCLEAR_DATA_FILE_RAW) {
            error_setg(errp, "data-file-raw requires a data file");
            return -EINVAL;
        }
        s->data_file = bs->file;
        return 0;
    }
    if (s->data_file) {
        ydict_del(options, "data-file");
        return 0;
    }
    if (!given && s->image_data_file && *s->image_data_file) {
        // Guest writes go to this file: an image (which may come from
        // anywhere) may only name a file beside itself. Others must be
        // given by the user.
        const char *name = s->image_data_file;
        if (strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..")) {
            error_setg(errp, "The image names its data file '%s' outside its own directory; "
                             "give it with the 'data-file' option",
                       name);
            return -EINVAL;
        }
        g_autofree char *path = nullptr;
        if (!strchr(bs->filename, '/')) {
            path = g_strdup(name);
        } else {
            g_autofree char *dir = g_path_get_dirname(bs->filename);
            path = g_build_filename(dir, name, nullptr);
        }
        ydict_put_str(options, "data-file.driver", "file");
        ydict_put_str(options, "data-file.filename", path);
    }
    Error *le = nullptr;
    BdrvChild *c = bdrv_open_child(nullptr, options, "data-file", bs, true, flags, &le);
    if (!c) {
        if (le) {
            error_propagate(errp, le);
        } else {
            error_setg(errp, "'data-file' is required for this image");
        }
        return -EINVAL;
    }
    s->data_file = c;
    return 0;
}

static int qcow2_do_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint8_t h[HEADER_V3_LEN];
    memset(h, 0, sizeof(h));
    int ret = bdrv_co_pread(bs->file, 0, sizeof(h), h, BDRV_REQ_NONE);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read qcow2 header");
        return ret;
    }
    if (be32(h) != QCOW_MAGIC) {
        error_setg(errp, "Image is not in qcow2 format");
        return -EINVAL;
    }
    uint32_t version = be32(h + 4);
    if (version < 2 || version > 3) {
        error_setg(errp, "Unsupported qcow2 version %u", version);
        return -ENOTSUP;
    }
    uint32_t cluster_bits = be32(h + 20);
    if (cluster_bits < 9 || cluster_bits > 21) {
        error_setg(errp, "Unsupported cluster size: 2^%u", cluster_bits);
        return -EINVAL;
    }
    s->qcow_version = version;
    s->cluster_bits = cluster_bits;
    s->cluster_size = INT64_C(1) << cluster_bits;
    if (version == 2) {
        s->header_length = 72;
        s->refcount_order = 4;
    } else {
        s->incompatible_features = be64(h + 72);
        s->compatible_features = be64(h + 80);
        s->autoclear_features = be64(h + 88);
        s->refcount_order = be32(h + 96);
        s->header_length = be32(h + 100);
        if (s->header_length < 104) {
            error_setg(errp, "qcow2 header too short");
            return -EINVAL;
        }
        if (s->header_length > s->cluster_size) {
            error_setg(errp, "qcow2 header exceeds cluster size");
            return -EINVAL;
        }
        if (s->header_length > HEADER_V3_LEN) {
            s->unknown_header_fields_size = s->header_length - HEADER_V3_LEN;
            s->unknown_header_fields = (uint8_t *)g_malloc(s->unknown_header_fields_size);
            ret = bdrv_co_pread(bs->file, HEADER_V3_LEN, s->unknown_header_fields_size,
                                s->unknown_header_fields, BDRV_REQ_NONE);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Could not read unknown qcow2 header fields");
                return ret;
            }
        }
    }
    uint64_t backing_file_offset = be64(h + 8);
    uint32_t backing_file_size = be32(h + 16);
    if (backing_file_offset > (uint64_t)s->cluster_size) {
        error_setg(errp, "Invalid backing file offset");
        return -EINVAL;
    }
    uint8_t compression = s->header_length >= 105 && version >= 3 ? h[104] : 0;
    if (compression) {
        error_setg(errp, "qcow2: unknown compression type: %u", compression);
        return -ENOTSUP;
    }
    if (s->incompatible_features & QCOW2_INCOMPAT_COMPRESSION) {
        error_setg(errp, "qcow2: Compression type incompatible feature bit must not be set");
        return -EINVAL;
    }
    if (s->incompatible_features & ~(uint64_t)QCOW2_INCOMPAT_MASK) {
        uint64_t ext_end = backing_file_offset ? backing_file_offset : (uint64_t)s->cluster_size;
        report_unsupported_features(bs, s->header_length, ext_end,
                                    s->incompatible_features & ~(uint64_t)QCOW2_INCOMPAT_MASK, errp);
        return -ENOTSUP;
    }
    if ((s->incompatible_features & QCOW2_INCOMPAT_CORRUPT) && (flags & BDRV_O_RDWR) &&
        !(flags & BDRV_O_CHECK)) {
        error_setg(errp, "qcow2: Image is corrupt; cannot be opened read/write");
        return -EACCES;
    }
    s->subclusters_per_cluster =
        (s->incompatible_features & QCOW2_INCOMPAT_EXTL2) ? QCOW_EXTL2_SUBCLUSTERS_PER_CLUSTER : 1;
    s->subcluster_size = s->cluster_size / s->subclusters_per_cluster;
    s->subcluster_bits = __builtin_ctzll((uint64_t)s->subcluster_size);
    if (s->subcluster_size < 512) {
        error_setg(errp, "Unsupported subcluster size: %d", (int)s->subcluster_size);
        return -EINVAL;
    }
    // Read as unsigned: a huge value must not pass as a negative width.
    if ((uint32_t)s->refcount_order > 6) {
        error_setg(errp, "Reference count entry width too large; may not exceed 64 bits");
        return -EINVAL;
    }
    s->refcount_bits = 1 << s->refcount_order;
    s->refcount_max = s->refcount_bits == 64 ? UINT64_MAX : (UINT64_C(1) << s->refcount_bits) - 1;
    s->refcount_block_bits = cluster_bits - (s->refcount_order - 3);
    s->crypt_method = be32(h + 32);
    if (s->crypt_method == 1) {
        error_setg(errp, "Use of AES-CBC encrypted qcow2 images is no longer supported in system "
                         "emulators");
        return -EINVAL;
    }
    if (s->crypt_method) {
        error_setg(errp, "Encrypted qcow2 images cannot be opened: this build has no cipher");
        return -ENOTSUP;
    }
    s->l2_bits = cluster_bits - (has_subclusters(s) ? 4 : 3);
    s->l2_size = INT64_C(1) << s->l2_bits;
    s->csize_shift = 62 - (cluster_bits - 8);
    s->csize_mask = (UINT64_C(1) << (cluster_bits - 8)) - 1;
    s->cluster_offset_mask = (UINT64_C(1) << s->csize_shift) - 1;
    s->size = be64(h + 24) / 512 * 512;

    s->refcount_table_offset = be64(h + 48);
    uint32_t reft_clusters = be32(h + 56);
    if (reft_clusters == 0 && !(flags & BDRV_O_CHECK)) {
        error_setg(errp, "Image does not contain a reference count table");
        return -EINVAL;
    }
    ret = qcow2_validate_table(bs, s->refcount_table_offset,
                               (uint64_t)reft_clusters << (cluster_bits - 3), 8,
                               QCOW_MAX_REFTABLE_BYTES, "Reference count table", errp);
    if (ret < 0) {
        return ret;
    }
    s->refcount_table_size = reft_clusters << (cluster_bits - 3);
    s->refcount_table = (uint64_t *)g_try_malloc0(MAX((size_t)s->refcount_table_size * 8, (size_t)8));
    if (!s->refcount_table) {
        error_setg(errp, "Could not initialize refcount handling");
        return -ENOMEM;
    }
    if (s->refcount_table_size) {
        ret = bdrv_co_pread(bs->file, s->refcount_table_offset,
                            (int64_t)s->refcount_table_size * 8, s->refcount_table, BDRV_REQ_NONE);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not initialize refcount handling");
            return ret;
        }
        for (uint32_t i = 0; i < s->refcount_table_size; i++) {
            s->refcount_table[i] = GUINT64_FROM_BE(s->refcount_table[i]);
        }
    }
    qcow2_update_max_refcount_table_index(s);
    s->nb_snapshots = be32(h + 60);
    s->snapshots_offset = be64(h + 64);
    ret = qcow2_validate_table(bs, s->snapshots_offset, s->nb_snapshots, 40,
                               QCOW_MAX_SNAPSHOTS_BYTES, "Snapshot table", errp);
    if (ret < 0) {
        return ret;
    }
    s->l1_size = be32(h + 36);
    s->l1_table_offset = be64(h + 40);
    ret = qcow2_validate_table(bs, s->l1_table_offset, s->l1_size, 8, QCOW_MAX_L1_BYTES,
                               "Active L1 table", errp);
    if (ret < 0) {
        return ret;
    }
    uint64_t l1_cover = INT64_C(1) << (cluster_bits + s->l2_bits);
    s->l1_vm_state_index = (s->size + l1_cover - 1) / l1_cover;
    if (s->l1_vm_state_index > INT32_MAX) {
        error_setg(errp, "Image is too big");
        return -EFBIG;
    }
    if (s->l1_size < s->l1_vm_state_index) {
        error_setg(errp, "L1 table is too small");
        return -EINVAL;
    }
    if (s->l1_size) {
        s->l1_table = (uint64_t *)g_try_malloc((size_t)s->l1_size * 8);
        if (!s->l1_table) {
            error_setg(errp, "Could not allocate L1 table");
            return -ENOMEM;
        }
        ret = bdrv_co_pread(bs->file, s->l1_table_offset, (int64_t)s->l1_size * 8, s->l1_table,
                            BDRV_REQ_NONE);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read L1 table");
            return ret;
        }
        for (uint32_t i = 0; i < s->l1_size; i++) {
            s->l1_table[i] = GUINT64_FROM_BE(s->l1_table[i]);
        }
    }
    {
        Qcow2RuntimeOpts r;
        ret = qcow2_update_options_prepare(bs, &r, options, flags, errp);
        if (ret < 0) {
            return ret;
        }
        qcow2_update_options_commit(bs, &r);
    }
    s->free_discard_type = QCOW2_DISCARD_OTHER;
    s->free_cluster_index = 0;

    // Header extensions.
    bool need_update = false;
    uint64_t ext_end = backing_file_offset ? backing_file_offset : (uint64_t)s->cluster_size;
    ret = read_extensions(bs, s->header_length, ext_end, &need_update, errp);
    if (ret < 0) {
        return ret;
    }
    ret = open_data_file(bs, options, flags, errp);
    if (ret < 0) {
        return ret;
    }
    if (backing_file_offset) {
        if (backing_file_size > MIN(1023u, (uint32_t)(s->cluster_size - backing_file_offset)) ||
            backing_file_size > sizeof(bs->backing_file) - 1) {
            error_setg(errp, "Backing file name too long");
            return -EINVAL;
        }
        char name[sizeof(bs->backing_file)] = {};
        ret = bdrv_co_pread(bs->file, backing_file_offset, backing_file_size, name,
                            BDRV_REQ_NONE);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read backing file name");
            return ret;
        }
        // A name read again unchanged (the image taken back after a
        // migration) keeps the resolved name the node opened it by.
        if (strcmp(name, bs->backing_file)) {
            g_strlcpy(bs->backing_file, name, sizeof(bs->backing_file));
            g_strlcpy(bs->auto_backing_file, name, sizeof(bs->auto_backing_file));
        }
    }
    if (!(flags & BDRV_O_CHECK)) {
        ret = qcow2_read_snapshots(bs, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // An inactive image belongs to another process: nothing is written.
    bool writable = !bs->read_only && !(flags & BDRV_O_INACTIVE);
    if (writable && ((s->autoclear_features & ~(uint64_t)QCOW2_AUTOCLEAR_MASK) || need_update)) {
        // Unknown autoclear bits go; the bitmaps' only when no bitmap is
        // kept.
        s->autoclear_features &= QCOW2_AUTOCLEAR_MASK;
        if (!s->nb_bitmaps) {
            s->autoclear_features &= ~(uint64_t)QCOW2_AUTOCLEAR_BITMAPS;
        }
        need_update = true;
    } else {
        need_update = false;
    }
    if (!(flags & BDRV_O_INACTIVE)) {
        bool header_updated = false;
        if (!qcow2_load_dirty_bitmaps(bs, &header_updated, errp)) {
            return -EINVAL;
        }
        if (header_updated) {
            need_update = false;
        }
    }
    if (need_update) {
        ret = qcow2_update_header(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not update qcow2 header");
            return ret;
        }
    }
    if (!(flags & BDRV_O_CHECK) && writable &&
        (s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        BdrvCheckResult result;
        memset(&result, 0, sizeof(result));
        ret = qcow2_co_check_locked(bs, &result, (BdrvCheckMode)(BDRV_FIX_LEAKS | BDRV_FIX_ERRORS));
        if (ret >= 0 && result.check_errors) {
            ret = -EIO;
        }
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not repair dirty image");
            return ret;
        }
    }
    return 0;
}

static int qcow2_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    yavo_co_mutex_init(&s->lock);
    yavo_co_queue_init(&s->data_io_done);
    yavo_co_queue_init(&s->thread_task_queue);
    s->open_options = ydict_clone_shallow(options);
    OpenCo o = {bs, options, flags, errp, 0};
    bool done;
    bdrv_run_co([](void *opaque) {
        OpenCo *o = (OpenCo *)opaque;
        o->ret = qcow2_do_open(o->bs, o->options, o->flags, o->errp);
    }, &o, &done);
    if (o.ret < 0) {
        bdrv_release_named_dirty_bitmaps(bs);
        if (qcow2_has_data_file(bs)) {
            bdrv_unref_child(bs, s->data_file);
        }
        s->data_file = nullptr;
        qcow2_free_state(s);
        ydict_unref(s->open_options);
        s->open_options = nullptr;
        return o.ret;
    }
    return 0;
}

// Stores the persistent bitmaps before another process takes the image over.
static void qcow2_store_bitmaps_for_handover(BlockDriverState *bs, bool release)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (!bs->read_only && !s->broken) {
        Error *err = nullptr;
        bool done;
        struct StoreCo {
            BlockDriverState *bs;
            Error **errp;
            bool release;
        } c = {bs, &err, release};
        bdrv_run_co_in(bs, [](void *opaque) {
            StoreCo *c = (StoreCo *)opaque;
            Qcow2State *s = (Qcow2State *)c->bs->opaque;
            yavo_co_mutex_lock(&s->lock);
            qcow2_store_persistent_dirty_bitmaps(c->bs, c->release, c->errp);
            yavo_co_mutex_unlock(&s->lock);
        }, &c, &done);
        if (err) {
            error_reportf_err(err, "Lost persistent bitmaps during inactivation of node '%s': ",
                              bdrv_get_device_or_node_name(bs));
        }
    }
}

// Writes back every held table and, when this node set the dirty bit for
// lazy refcounts, clears it (close, inactivation, read-only reopen).
static int qcow2_write_back_and_mark_clean(BlockDriverState *bs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (bs->read_only || s->broken) {
        return 0;
    }
    struct CleanCo {
        BlockDriverState *bs;
        int ret;
    } c = {bs, 0};
    bool done;
    bdrv_run_co_in(bs, [](void *opaque) {
        CleanCo *c = (CleanCo *)opaque;
        Qcow2State *s = (Qcow2State *)c->bs->opaque;
        yavo_co_mutex_lock(&s->lock);
        c->ret = qcow2_write_caches(c->bs);
        if (c->ret < 0) {
            error_report("Failed to write the metadata caches: %s", strerror(-c->ret));
        } else {
            c->ret = qcow2_mark_clean(c->bs);
        }
        yavo_co_mutex_unlock(&s->lock);
    }, &c, &done);
    return c.ret;
}

static void qcow2_close(BlockDriverState *bs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (!(bs->open_flags & BDRV_O_INACTIVE)) {
        qcow2_store_bitmaps_for_handover(bs, true);
        qcow2_write_back_and_mark_clean(bs);
    }
    qcow2_free_state(s);
    ydict_unref(s->open_options);
    s->open_options = nullptr;
}

static int qcow2_inactivate(BlockDriverState *bs)
{
    // The bitmaps stay in memory: a migration may still send them, and the
    // node may become active here again.
    qcow2_store_bitmaps_for_handover(bs, false);
    // Held tables and the data reach the file; then the image is clean.
    int ret = bdrv_flush(bs);
    if (ret >= 0) {
        qcow2_write_back_and_mark_clean(bs);
    }
    return ret;
}

// The other process may have changed every table: forget them all and open
// the image again from its header.
static int qcow2_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    YDict *options = s->open_options;
    // The data file stays open; only the image's own state is read again.
    BdrvChild *data_file = s->data_file;
    qcow2_free_state(s);
    memset(s, 0, sizeof(*s));
    s->data_file = data_file != bs->file ? data_file : nullptr;
    yavo_co_mutex_init(&s->lock);
    yavo_co_queue_init(&s->data_io_done);
    yavo_co_queue_init(&s->thread_task_queue);
    s->open_options = options;
    YDict *copy = ydict_clone_shallow(options);
    OpenCo o = {bs, copy, bs->open_flags, errp, 0};
    bool done;
    bdrv_run_co_in(bs, [](void *opaque) {
        OpenCo *o = (OpenCo *)opaque;
        Qcow2State *s = (Qcow2State *)o->bs->opaque;
        yavo_co_mutex_lock(&s->lock);
        o->ret = qcow2_do_open(o->bs, o->options, o->flags, o->errp);
        yavo_co_mutex_unlock(&s->lock);
    }, &o, &done);
    ydict_unref(copy);
    if (o.ret < 0) {
        error_prepend(errp, "Could not reopen qcow2 layer: ");
        // Nothing of the image can be trusted any more.
        s->broken = true;
    }
    return o.ret;
}

static int64_t qcow2_co_getlength(BlockDriverState *bs)
{
    return (int64_t)((Qcow2State *)bs->opaque)->size;
}

// ---------------------------------------------------------------------------
// Cluster mapping

// The cached slice of the L2 table at l2_offset that holds entry l2_index,
// and the entry's place in it.
static int l2_slice_get(BlockDriverState *bs, uint64_t l2_offset, uint64_t l2_index,
                        uint8_t **slice, uint64_t *index_in_slice)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t first = l2_index & ~(uint64_t)(s->l2_slice_size - 1);
    *index_in_slice = l2_index - first;
    return qcow2_cache_get(bs, &s->l2_cache, l2_offset + first * l2_entry_bytes(s), true,
                           slice);
}

// L2 entry of a guest offset and, with subclusters, its bitmap (0
// without); *l2_offset is 0 when there is no L2 table. A bitmap that
// contradicts its entry is a corruption.
static int get_l2_entry(BlockDriverState *bs, uint64_t offset, uint64_t *entry,
                        uint64_t *l2_offset_out, uint64_t *bitmap = nullptr)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t l1_index = offset >> (s->cluster_bits + s->l2_bits);
    *entry = 0;
    *l2_offset_out = 0;
    if (bitmap) {
        *bitmap = 0;
    }
    if (l1_index >= s->l1_size) {
        return 0;
    }
    uint64_t l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
    if (!l2_offset) {
        return 0;
    }
    if (l2_offset & (s->cluster_size - 1)) {
        qcow2_signal_corruption(bs, true, -1, -1, "L2 table offset %#llx unaligned (L1 index: %#llx)",
                                (unsigned long long)l2_offset, (unsigned long long)l1_index);
        return -EIO;
    }
    uint64_t l2_index = (offset >> s->cluster_bits) & (s->l2_size - 1);
    uint8_t *table;
    uint64_t i;
    int ret = l2_slice_get(bs, l2_offset, l2_index, &table, &i);
    if (ret < 0) {
        return ret;
    }
    *entry = be64(table + i * l2_entry_bytes(s));
    uint64_t bm = has_subclusters(s) ? be64(table + i * 16 + 8) : 0;
    *l2_offset_out = l2_offset;
    Qcow2ClusterType t = qcow2_get_cluster_type(bs, *entry);
    if (has_subclusters(s) && qcow2_get_subcluster_type(bs, *entry, bm, 0) == QCOW2_SUBCLUSTER_INVALID) {
        qcow2_signal_corruption(bs, true, -1, -1,
                                "Invalid cluster entry found  (L2 offset: %#llx, L2 index: %#x)",
                                (unsigned long long)l2_offset, (unsigned)l2_index);
        return -EIO;
    }
    if (bitmap) {
        *bitmap = bm;
    }
    if ((t == QCOW2_CLUSTER_NORMAL || t == QCOW2_CLUSTER_ZERO_ALLOC) &&
        ((*entry & L2E_OFFSET_MASK) & (s->cluster_size - 1))) {
        qcow2_signal_corruption(bs, true, -1, -1,
                                "Cluster allocation offset %#llx unaligned (L2 offset: %#llx, L2 "
                                "index: %#llx)",
                                (unsigned long long)(*entry & L2E_OFFSET_MASK),
                                (unsigned long long)l2_offset, (unsigned long long)l2_index);
        return -EIO;
    }
    if ((*entry & QCOW_OFLAG_ZERO) && s->qcow_version < 3 && !(*entry & QCOW_OFLAG_COMPRESSED)) {
        // In version 2 the bit is reserved; the entry maps its offset.
        *entry &= ~QCOW_OFLAG_ZERO;
    }
    return 0;
}

// Whether a run of this type must lie at contiguous host offsets.
static bool type_has_host_offset(Qcow2SubclusterType t)
{
    return t == QCOW2_SUBCLUSTER_NORMAL || t == QCOW2_SUBCLUSTER_ZERO_ALLOC ||
           t == QCOW2_SUBCLUSTER_UNALLOCATED_ALLOC;
}

// Maps the guest range from offset: *run becomes the length (at most
// bytes) of the run of subclusters that share the first one's type and,
// where they have one, contiguous host offsets, within one L2 table. A
// compressed cluster is always mapped alone. *entry is the first cluster's
// L2 entry and *host the host offset of offset (0 when it has none).
static int map_run(BlockDriverState *bs, uint64_t offset, int64_t bytes, int64_t *run,
                   Qcow2SubclusterType *type, uint64_t *entry, uint64_t *host)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t e, bm, l2_offset;
    int ret = get_l2_entry(bs, offset, &e, &l2_offset, &bm);
    if (ret < 0) {
        return ret;
    }
    int64_t in_cluster = (int64_t)(offset & (s->cluster_size - 1));
    int sc = (int)(in_cluster >> s->subcluster_bits);
    Qcow2SubclusterType t;
    int count = qcow2_get_subcluster_range_type(bs, e, bm, sc, &t);
    if (count < 0) {
        // get_l2_entry refuses every invalid bitmap.
        return -EIO;
    }
    int64_t avail = ((int64_t)(sc + count) << s->subcluster_bits) - in_cluster;
    uint64_t prev = e & L2E_OFFSET_MASK;
    uint64_t l2_end = (offset | ((uint64_t)(s->cluster_size << s->l2_bits) - 1)) + 1;
    bool to_cluster_end = sc + count == s->subclusters_per_cluster;
    while (t != QCOW2_SUBCLUSTER_COMPRESSED && to_cluster_end && avail < bytes &&
           offset + avail < l2_end) {
        uint64_t e2, bm2, l2o2;
        // A later cluster that cannot be read ends the run; the caller
        // asks again from there and gets the error.
        if (get_l2_entry(bs, offset + avail, &e2, &l2o2, &bm2) < 0) {
            break;
        }
        Qcow2SubclusterType t2;
        int c2 = qcow2_get_subcluster_range_type(bs, e2, bm2, 0, &t2);
        if (c2 <= 0 || t2 != t ||
            (type_has_host_offset(t) && (e2 & L2E_OFFSET_MASK) != prev + s->cluster_size)) {
            break;
        }
        prev = e2 & L2E_OFFSET_MASK;
        avail += (int64_t)c2 << s->subcluster_bits;
        to_cluster_end = c2 == s->subclusters_per_cluster;
    }
    *run = MIN(avail, bytes);
    *type = t;
    *entry = e;
    *host = type_has_host_offset(t) ? (e & L2E_OFFSET_MASK) + in_cluster : 0;
    return 0;
}

// The status of the subclusters from offset that map alike: unallocated
// (the backing file's), zero, compressed, or data at contiguous host offsets.
static int qcow2_co_block_status(BlockDriverState *bs, unsigned mode, int64_t offset,
                                 int64_t bytes, int64_t *pnum, int64_t *map,
                                 BlockDriverState **file)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    yavo_co_mutex_lock(&s->lock);
    Qcow2SubclusterType t;
    uint64_t entry, host;
    int ret = map_run(bs, (uint64_t)offset, bytes, pnum, &t, &entry, &host);
    yavo_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }
    switch (t) {
    case QCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
        return 0;
    case QCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
        *map = (int64_t)host;
        *file = s->data_file->bs;
        return BDRV_BLOCK_OFFSET_VALID;
    case QCOW2_SUBCLUSTER_ZERO_PLAIN:
        return BDRV_BLOCK_ZERO;
    case QCOW2_SUBCLUSTER_ZERO_ALLOC:
        *map = (int64_t)host;
        *file = s->data_file->bs;
        return BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;
    case QCOW2_SUBCLUSTER_COMPRESSED:
        return BDRV_BLOCK_DATA | BDRV_BLOCK_COMPRESSED;
    case QCOW2_SUBCLUSTER_NORMAL:
    default:
        *map = (int64_t)host;
        *file = s->data_file->bs;
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_RECURSE;
    }
}

// ---------------------------------------------------------------------------
// Compression on the worker pool: CPU-bound work leaves the request's
// coroutine, and one image has at most QCOW2_MAX_THREADS jobs on the pool;
// more wait in their coroutines for a slot.

enum { QCOW2_MAX_THREADS = 4 };

typedef struct Qcow2CompressData {
    void *dest;
    size_t dest_size;
    const void *src;
    size_t src_size;
    int64_t (*func)(void *dest, size_t dest_size, const void *src, size_t src_size);
    int64_t ret;
} Qcow2CompressData;

// Raw deflate of src into dest: the compressed length, -ENOMEM when it
// does not fit, -EIO on failure.
static int64_t qcow2_zlib_compress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    z_stream z;
    memset(&z, 0, sizeof(z));
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return -EIO;
    }
    z.next_in = (Bytef *)src;
    z.avail_in = (uInt)src_size;
    z.next_out = (Bytef *)dest;
    z.avail_out = (uInt)dest_size;
    int zr = deflate(&z, Z_FINISH);
    int64_t ret = zr == Z_STREAM_END ? (int64_t)(dest_size - z.avail_out) : zr == Z_OK ? -ENOMEM : -EIO;
    deflateEnd(&z);
    return ret;
}

// Inflates src into dest: 0 when dest was filled completely (src may run
// past the end of the stream), else -EIO.
static int64_t qcow2_zlib_decompress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    z_stream z;
    memset(&z, 0, sizeof(z));
    if (inflateInit2(&z, -12) != Z_OK) {
        return -EIO;
    }
    z.next_in = (Bytef *)src;
    z.avail_in = (uInt)src_size;
    z.next_out = (Bytef *)dest;
    z.avail_out = (uInt)dest_size;
    int zr = inflate(&z, Z_FINISH);
    int64_t ret = (zr == Z_STREAM_END || zr == Z_BUF_ERROR) && z.avail_out == 0 ? 0 : -EIO;
    inflateEnd(&z);
    return ret;
}

static int qcow2_compress_pool_func(void *opaque)
{
    Qcow2CompressData *data = (Qcow2CompressData *)opaque;
    data->ret = data->func(data->dest, data->dest_size, data->src, data->src_size);
    return 0;
}

// Runs func(arg) on the worker pool once the image has a free slot; the
// caller must not hold the image lock.
static int qcow2_co_process(BlockDriverState *bs, ThreadPoolFunc *func, void *arg)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    yavo_co_mutex_lock(&s->lock);
    while (s->nb_threads >= QCOW2_MAX_THREADS) {
        YavoLockable lk = yavo_make_lockable(&s->lock);
        yavo_co_queue_wait_impl(&s->thread_task_queue, &lk, 0);
    }
    s->nb_threads++;
    yavo_co_mutex_unlock(&s->lock);
    int ret = thread_pool_submit_co(func, arg);
    yavo_co_mutex_lock(&s->lock);
    s->nb_threads--;
    yavo_co_queue_next(&s->thread_task_queue);
    yavo_co_mutex_unlock(&s->lock);
    return ret;
}

static int64_t qcow2_co_do_compress(BlockDriverState *bs, void *dest, size_t dest_size, const void *src,
                                    size_t src_size,
                                    int64_t (*func)(void *, size_t, const void *, size_t))
{
    Qcow2CompressData arg = {dest, dest_size, src, src_size, func, 0};
    qcow2_co_process(bs, qcow2_compress_pool_func, &arg);
    return arg.ret;
}

static int64_t qcow2_co_compress(BlockDriverState *bs, void *dest, size_t dest_size, const void *src,
                                 size_t src_size)
{
    return qcow2_co_do_compress(bs, dest, dest_size, src, src_size, qcow2_zlib_compress);
}

static int64_t qcow2_co_decompress(BlockDriverState *bs, void *dest, size_t dest_size, const void *src,
                                   size_t src_size)
{
    return qcow2_co_do_compress(bs, dest, dest_size, src, src_size, qcow2_zlib_decompress);
}

// With the image lock held (copy-on-write in the write path) the data is
// inflated in place: waiting for a pool slot would give the lock up before
// the new entries are published.
static int decompress_cluster(BlockDriverState *bs, uint64_t entry, uint8_t *out, bool locked)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t coff = entry & s->cluster_offset_mask;
    uint64_t nsec = ((entry >> s->csize_shift) & s->csize_mask) + 1;
    int64_t csize = nsec * 512 - (coff & 511);
    uint8_t *in = (uint8_t *)g_try_malloc(csize);
    if (!in) {
        return -ENOMEM;
    }
    int ret = bdrv_co_pread(bs->file, coff, csize, in, BDRV_REQ_NONE);
    if (ret >= 0) {
        ret = locked ? (int)qcow2_zlib_decompress(out, s->cluster_size, in, (size_t)csize)
                     : (int)qcow2_co_decompress(bs, out, s->cluster_size, in, (size_t)csize);
    }
    g_free(in);
    return ret;
}

// Reads guest data of a cluster that is not (or not yet) in this image.
static int read_backing(BlockDriverState *bs, uint64_t offset, int64_t bytes, YAVOIOVector *qiov,
                        size_t qoff)
{
    if (!bs->backing) {
        yavo_iovec_memset(qiov, qoff, 0, bytes);
        return 0;
    }
    int64_t blen = bs->backing->bs->total_sectors * 512;
    int64_t n = MIN(bytes, MAX(blen - (int64_t)offset, (int64_t)0));
    if (n < bytes) {
        yavo_iovec_memset(qiov, qoff + n, 0, bytes - n);
    }
    if (n <= 0) {
        return 0;
    }
    YAVOIOVector sub;
    yavo_iovec_init_slice(&sub, qiov, qoff, n);
    int ret = bdrv_co_preadv(bs->backing, offset, n, &sub, BDRV_REQ_NONE);
    yavo_iovec_destroy(&sub);
    return ret;
}

// Tasks of one request in flight at once.
#define QCOW2_MAX_WORKERS 8

// Reads a mapped piece of guest data into qiov at qoff.
static int read_piece(BlockDriverState *bs, Qcow2SubclusterType type, uint64_t entry, uint64_t host,
                      int64_t offset, int64_t bytes, YAVOIOVector *qiov, size_t qoff, bool locked,
                      BdrvRequestFlags flags)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int64_t in_cluster = offset & (s->cluster_size - 1);
    int ret = 0;
    switch (type) {
    case QCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
    case QCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
        ret = read_backing(bs, offset, bytes, qiov, qoff);
        break;
    case QCOW2_SUBCLUSTER_COMPRESSED: {
        if (qcow2_has_data_file(bs)) {
            qcow2_signal_corruption(bs, true, -1, -1,
                                    "Compressed cluster entry found in image with external "
                                    "data file (guest offset: %#llx)",
                                    (unsigned long long)offset);
            ret = -EIO;
            break;
        }
        uint8_t *cbuf = (uint8_t *)g_try_malloc(s->cluster_size);
        if (!cbuf) {
            ret = -ENOMEM;
            break;
        }
        ret = decompress_cluster(bs, entry, cbuf, locked);
        if (ret >= 0) {
            yavo_iovec_from_buf(qiov, qoff, cbuf + in_cluster, bytes);
        }
        g_free(cbuf);
        break;
    }
    case QCOW2_SUBCLUSTER_NORMAL: {
        YAVOIOVector sub;
        yavo_iovec_init_slice(&sub, qiov, qoff, bytes);
        BLKDBG_CO_EVENT(s->data_file, BLKDEBUG_EVENT_READ_AIO);
        ret = bdrv_co_preadv(s->data_file, (int64_t)host, bytes, &sub,
                             (BdrvRequestFlags)(flags & BDRV_REQ_PREFER_POOL));
        yavo_iovec_destroy(&sub);
        break;
    }
    default:
        yavo_iovec_memset(qiov, qoff, 0, bytes);
        break;
    }
    return ret;
}

// Reads guest data with the image lock held (copy-on-write of the parts of
// a cluster that a write does not cover).
static int read_guest_locked(BlockDriverState *bs, int64_t offset, int64_t bytes, uint8_t *buf)
{
    YAVOIOVector v;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, buf, bytes);
    size_t qoff = 0;
    int ret = 0;
    while (bytes > 0 && ret >= 0) {
        int64_t n = 0;
        Qcow2SubclusterType t;
        uint64_t entry, host;
        ret = map_run(bs, (uint64_t)offset, bytes, &n, &t, &entry, &host);
        if (ret >= 0) {
            ret = read_piece(bs, t, entry, host, offset, n, &v, qoff, true, BDRV_REQ_NONE);
        }
        offset += n;
        bytes -= n;
        qoff += n;
    }
    yavo_iovec_destroy(&v);
    return ret;
}

// One mapped piece of a read.
typedef struct Qcow2ReadTask {
    AsyncTask task;  // first: the pool frees the record
    BlockDriverState *bs;
    Qcow2SubclusterType type;
    uint64_t entry;
    uint64_t host;
    int64_t offset;
    int64_t bytes;
    YAVOIOVector *qiov;
    size_t qoff;
    bool counted;  // in data_io_in_flight until done
    BdrvRequestFlags flags;
} Qcow2ReadTask;

static int qcow2_read_task_entry(AsyncTask *task)
{
    Qcow2ReadTask *t = (Qcow2ReadTask *)task;
    Qcow2State *s = (Qcow2State *)t->bs->opaque;
    int ret = read_piece(t->bs, t->type, t->entry, t->host, t->offset, t->bytes, t->qiov, t->qoff, false,
                         t->flags);
    if (t->counted) {
        data_io_end(s);
    }
    return ret;
}

// Pieces of a read run as tasks, side by side when the request has more
// than one; a request of one piece runs it at once, without a pool.
static int qcow2_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *qiov,
                           BdrvRequestFlags flags)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    size_t qoff = 0;
    int ret = 0;
    AsyncTaskPool *pool = nullptr;
    while (bytes > 0 && ret >= 0 && aio_task_pool_status(pool) == 0) {
        if (s->broken) {
            ret = -EIO;
            break;
        }
        int64_t n = 0;
        Qcow2SubclusterType type = QCOW2_SUBCLUSTER_UNALLOCATED_PLAIN;
        uint64_t entry = 0, host = 0;
        yavo_co_mutex_lock(&s->lock);
        ret = map_run(bs, (uint64_t)offset, MIN(bytes, (int64_t)INT32_MAX), &n, &type, &entry,
                      &host);
        bool counted = ret >= 0 && (type == QCOW2_SUBCLUSTER_NORMAL || type == QCOW2_SUBCLUSTER_COMPRESSED);
        if (counted) {
            data_io_begin(s);
        }
        yavo_co_mutex_unlock(&s->lock);
        if (ret < 0) {
            break;
        }
        bool zero = type == QCOW2_SUBCLUSTER_ZERO_PLAIN || type == QCOW2_SUBCLUSTER_ZERO_ALLOC ||
                    ((type == QCOW2_SUBCLUSTER_UNALLOCATED_PLAIN ||
                      type == QCOW2_SUBCLUSTER_UNALLOCATED_ALLOC) && !bs->backing);
        if (zero) {
            // Nothing to read from any file.
            yavo_iovec_memset(qiov, qoff, 0, n);
        } else {
            Qcow2ReadTask local = {{nullptr, qcow2_read_task_entry, 0}, bs, type, entry, host,
                                   offset, n, qiov, qoff, counted, flags};
            if (!pool && n < bytes) {
                pool = aio_task_pool_new(QCOW2_MAX_WORKERS);
            }
            if (pool) {
                Qcow2ReadTask *t = g_new(Qcow2ReadTask, 1);
                *t = local;
                aio_task_pool_start_task(pool, &t->task);
            } else {
                ret = qcow2_read_task_entry(&local.task);
            }
        }
        offset += n;
        bytes -= n;
        qoff += n;
    }
    if (pool) {
        aio_task_pool_wait_all(pool);
        if (ret >= 0) {
            ret = aio_task_pool_status(pool);
        }
        aio_task_pool_free(pool);
    }
    return ret;
}

static int write_l1_entry(BlockDriverState *bs, uint32_t index)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int ret = qcow2_sync_barrier(bs, &s->refcounts_unsynced);
    if (ret < 0) {
        return ret;
    }
    uint64_t be = GUINT64_TO_BE(s->l1_table[index]);
    ret = bdrv_co_pwrite(bs->file, s->l1_table_offset + (uint64_t)index * 8, 8, &be,
                         BDRV_REQ_NONE);
    if (ret >= 0) {
        s->tables_unsynced = true;
    }
    return ret;
}

// Drops the reference an L2 entry held on its host cluster(s).
static void free_entry_clusters(BlockDriverState *bs, uint64_t entry)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (qcow2_has_data_file(bs)) {
        // No references: the data only goes, when such frees are passed
        // down.
        Qcow2ClusterType t = qcow2_get_cluster_type(bs, entry);
        if ((t == QCOW2_CLUSTER_NORMAL || t == QCOW2_CLUSTER_ZERO_ALLOC) &&
            s->discard_passthrough[s->free_discard_type]) {
            wait_data_io(s);
            bdrv_co_pdiscard(s->data_file, (int64_t)(entry & L2E_OFFSET_MASK), s->cluster_size);
        }
        return;
    }
    if (qcow2_get_cluster_type(bs, entry) != QCOW2_CLUSTER_UNALLOCATED &&
        qcow2_get_cluster_type(bs, entry) != QCOW2_CLUSTER_ZERO_PLAIN) {
        wait_data_io(s);
    }
    switch (qcow2_get_cluster_type(bs, entry)) {
    case QCOW2_CLUSTER_NORMAL:
    case QCOW2_CLUSTER_ZERO_ALLOC:
        qcow2_free_clusters(bs, entry & L2E_OFFSET_MASK, s->cluster_size);
        break;
    case QCOW2_CLUSTER_COMPRESSED: {
        uint64_t coff = entry & s->cluster_offset_mask;
        uint64_t nsec = ((entry >> s->csize_shift) & s->csize_mask) + 1;
        qcow2_free_clusters(bs, coff & ~UINT64_C(511), nsec * 512);
        break;
    }
    default:
        break;
    }
}

// Gives the data of a cluster that stays referenced back to the storage,
// when guest discards are passed down. The cluster is the image's alone.
static void discard_kept_cluster(BlockDriverState *bs, uint64_t entry)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (!s->discard_passthrough[QCOW2_DISCARD_REQUEST] ||
        (!(entry & L2E_OFFSET_MASK) && !qcow2_has_data_file(bs))) {
        return;
    }
    wait_data_io(s);
    bdrv_co_pdiscard(s->data_file, (int64_t)(entry & L2E_OFFSET_MASK), s->cluster_size);
}

bool qcow2_cluster_in_file(BlockDriverState *bs, uint64_t offset)
{
    return offset <= (uint64_t)bs->file->bs->total_sectors * 512;
}

// A host cluster written in place must lie inside the image file.
static int check_host_cluster(BlockDriverState *bs, uint64_t host)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (!qcow2_cluster_in_file(bs, host)) {
        qcow2_signal_corruption(bs, true, host, s->cluster_size,
                                "Data cluster offset %#llx beyond the end of the image file",
                                (unsigned long long)host);
        return -EIO;
    }
    return 0;
}

// An L2 table of l1_index that may be written in place, allocated (or
// copied from a shared one) as needed.
static int get_l2_for_write(BlockDriverState *bs, uint64_t l1_index, uint64_t *l2_offset_out)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (l1_index >= s->l1_size) {
        return -EIO;
    }
    uint64_t e = s->l1_table[l1_index];
    uint64_t old = e & L1E_OFFSET_MASK;
    if (old & (s->cluster_size - 1)) {
        qcow2_signal_corruption(bs, true, -1, -1, "L2 table offset %#llx unaligned (L1 index: %#llx)",
                                (unsigned long long)old, (unsigned long long)l1_index);
        return -EIO;
    }
    if (old && (e & QCOW_OFLAG_COPIED)) {
        if (!qcow2_cluster_in_file(bs, old)) {
            qcow2_signal_corruption(bs, true, old, s->cluster_size,
                                    "L2 table offset %#llx beyond the end of the image file (L1 index: %#llx)",
                                    (unsigned long long)old, (unsigned long long)l1_index);
            return -EIO;
        }
        *l2_offset_out = old;
        return 0;
    }
    if (old) {
        // A shared table's clusters gain a reference from the copy: each
        // must be counted already, or the table is not what it claims.
        uint64_t *entries = (uint64_t *)g_malloc(s->cluster_size);
        int ret = bdrv_co_pread(bs->file, old, s->cluster_size, entries, BDRV_REQ_NONE);
        for (int64_t i = 0; ret >= 0 && i < s->l2_size; i++) {
            uint64_t d = GUINT64_FROM_BE(entries[i * (l2_entry_bytes(s) / 8)]);
            Qcow2ClusterType t = qcow2_get_cluster_type(bs, d);
            uint64_t h = t == QCOW2_CLUSTER_COMPRESSED ? (d & s->cluster_offset_mask) & ~UINT64_C(511)
                                                       : d & L2E_OFFSET_MASK;
            if (t == QCOW2_CLUSTER_UNALLOCATED || t == QCOW2_CLUSTER_ZERO_PLAIN) {
                continue;
            }
            uint64_t rc = 0;
            ret = qcow2_get_refcount(bs, h >> s->cluster_bits, &rc);
            if (ret >= 0 && (rc == 0 || (t != QCOW2_CLUSTER_COMPRESSED && (h & (s->cluster_size - 1))))) {
                qcow2_signal_corruption(bs, true, -1, -1,
                                        "Invalid cluster entry found  (L2 offset: %#llx, L2 index: %#llx)",
                                        (unsigned long long)old, (unsigned long long)i);
                ret = -EIO;
            }
        }
        g_free(entries);
        if (ret < 0) {
            return ret;
        }
    }
    int64_t new_off = qcow2_alloc_clusters(bs, s->cluster_size);
    if (new_off < 0) {
        return (int)new_off;
    }
    if (new_off == 0) {
        qcow2_signal_corruption(bs, true, -1, -1, "Preventing invalid allocation of L2 table at "
                                                  "offset 0");
        return -EIO;
    }
    int ret = qcow2_pre_write_overlap_check(bs, 0, new_off, s->cluster_size);
    uint8_t *buf = (uint8_t *)yavo_memalign(4096, s->cluster_size);
    memset(buf, 0, s->cluster_size);
    if (ret >= 0 && old) {
        ret = bdrv_co_pread(bs->file, old, s->cluster_size, buf, BDRV_REQ_NONE);
    }
    if (ret >= 0) {
        ret = bdrv_co_pwrite(bs->file, new_off, s->cluster_size, buf, BDRV_REQ_NONE);
    }
    yavo_vfree(buf);
    if (ret < 0) {
        qcow2_free_clusters(bs, new_off, s->cluster_size);
        return ret;
    }
    qcow2_cache_drop(&s->l2_cache, new_off);
    // The new table (and, counts kept exact, its count) must be on disk
    // before the L1 entry names it; lazy refcounts change nothing here.
    ret = bdrv_co_flush(bs->file->bs);
    if (ret < 0) {
        qcow2_free_clusters(bs, new_off, s->cluster_size);
        return ret;
    }
    s->refcounts_unsynced = false;
    s->l1_table[l1_index] = (uint64_t)new_off | QCOW_OFLAG_COPIED;
    ret = write_l1_entry(bs, (uint32_t)l1_index);
    if (ret < 0) {
        s->l1_table[l1_index] = e;
        return ret;
    }
    if (old) {
        // A cluster is counted once for every L1 table that reaches it
        // through an L2 table: the copy takes over this table's path, so
        // the data clusters keep their counts and only the old table loses
        // the reference the active L1 table held.
        qcow2_free_clusters(bs, old, s->cluster_size);
    }
    *l2_offset_out = new_off;
    return 0;
}

// Writes an L2 entry and, with subclusters, its bitmap right behind it.
static int set_l2_entry(BlockDriverState *bs, uint64_t l2_offset, uint64_t l2_index, uint64_t val,
                        uint64_t bitmap)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int esize = l2_entry_bytes(s);
    uint8_t *table;
    uint64_t i;
    int ret = l2_slice_get(bs, l2_offset, l2_index, &table, &i);
    if (ret < 0) {
        return ret;
    }
    // A table found over other metadata fails the request at once.
    ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L2, l2_offset + l2_index * esize, esize);
    if (ret < 0) {
        return ret;
    }
    // The table is written back later, in order (see qcow2-cache.cpp).
    put64(table + i * esize, val);
    if (has_subclusters(s)) {
        put64(table + i * esize + 8, bitmap);
    }
    qcow2_cache_mark_dirty(&s->l2_cache, table);
    return 0;
}

// A cluster written to a newly allocated host cluster (or, with
// subclusters, new data in a host cluster the image already owns), waiting
// for its L2 entry.
typedef struct PendingEntry {
    uint64_t l2_offset;
    uint64_t l2_index;
    uint64_t host;
    uint64_t bitmap;     // with subclusters: the new bitmap
    uint64_t old_entry;  // its references go once the new entry is in place
    bool fresh;          // host was allocated for this entry
} PendingEntry;

// Publishes the entries of newly written clusters in the L2 cache (which
// writes them after their counts, see qcow2-cache.cpp), then drops the
// references the old entries held. On failure the new clusters are given
// back.
static int publish_entries(BlockDriverState *bs, PendingEntry *p, int n, int ret)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int published = 0;
    while (ret >= 0 && published < n) {
        ret = set_l2_entry(bs, p[published].l2_offset, p[published].l2_index,
                           p[published].host | QCOW_OFLAG_COPIED, p[published].bitmap);
        if (ret >= 0) {
            published++;
        }
    }
    if (qcow2_has_data_file(bs)) {
        // Old and new entries name the same place of the data file, which
        // counts no references.
        return ret;
    }
    for (int k = 0; k < published; k++) {
        if (p[k].fresh) {
            free_entry_clusters(bs, p[k].old_entry);
        }
    }
    for (int k = published; k < n; k++) {
        if (p[k].fresh) {
            qcow2_free_clusters(bs, p[k].host, s->cluster_size);
        }
    }
    return ret;
}

// The bitmap with subclusters [first, last] allocated and not zero.
static uint64_t bitmap_set_allocated(uint64_t bitmap, int first, int last)
{
    uint64_t m = qcow2_subcluster_mask(first, last - first + 1);
    return (bitmap | m) & ~(m << 32);
}

// Where the copy-on-write around a write of [in_cluster, in_cluster + n)
// into a new host cluster starts and ends, cut at subcluster boundaries: the
// new cluster must hold every subcluster the old one held, and the partial
// subclusters at the write's edges.
static void subcluster_cow_range(BlockDriverState *bs, uint64_t entry, uint64_t bitmap,
                                 int64_t in_cluster, int64_t n, bool keep_old, int64_t *cow_start,
                                 int64_t *cow_end)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int64_t scs = s->subcluster_size;
    int x = (int)(in_cluster >> s->subcluster_bits);
    int y = (int)((in_cluster + n - 1) >> s->subcluster_bits);
    uint32_t alloc = (uint32_t)bitmap;
    Qcow2SubclusterType tx = qcow2_get_subcluster_type(bs, entry, bitmap, x);
    Qcow2SubclusterType ty = qcow2_get_subcluster_type(bs, entry, bitmap, y);
    int64_t end = in_cluster + n;
    int64_t end_up = (end + scs - 1) & ~(scs - 1);
    switch (tx) {
    case QCOW2_SUBCLUSTER_COMPRESSED:
        *cow_start = 0;
        break;
    case QCOW2_SUBCLUSTER_NORMAL:
        *cow_start = keep_old ? in_cluster : MIN(x, alloc ? __builtin_ctz(alloc) : 32) * scs;
        break;
    case QCOW2_SUBCLUSTER_ZERO_ALLOC:
    case QCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
        *cow_start = keep_old ? x * scs : MIN(x, alloc ? __builtin_ctz(alloc) : 32) * scs;
        break;
    default:
        *cow_start = x * scs;
        break;
    }
    switch (ty) {
    case QCOW2_SUBCLUSTER_COMPRESSED:
        *cow_end = s->cluster_size;
        break;
    case QCOW2_SUBCLUSTER_NORMAL:
        *cow_end = keep_old ? end
                            : s->cluster_size -
                                  MIN(s->subclusters_per_cluster - y - 1,
                                      alloc ? __builtin_clz(alloc) : 32) * scs;
        break;
    case QCOW2_SUBCLUSTER_ZERO_ALLOC:
    case QCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
        *cow_end = keep_old ? end_up
                            : s->cluster_size -
                                  MIN(s->subclusters_per_cluster - y - 1,
                                      alloc ? __builtin_clz(alloc) : 32) * scs;
        break;
    default:
        *cow_end = end_up;
        break;
    }
}

// Fills the parts of a cluster that a write of [in_cluster, in_cluster + n)
// into a new host cluster does not cover from the cluster's old contents
// (with subclusters only the subclusters that need it), in cow at their
// place in the cluster. [*cow_start, *cow_end) is the part of the cluster
// the new host cluster receives, the write included. With keep_old the
// write goes into the host cluster the entry already names, and only
// subclusters that held no data yet are filled around it.
static int fill_cow(BlockDriverState *bs, int64_t cluster_start, int64_t in_cluster, int64_t n,
                    uint64_t entry, uint64_t bitmap, bool keep_old, uint8_t *cow, int64_t *cow_start,
                    int64_t *cow_end)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int ret = 0;
    *cow_start = 0;
    *cow_end = s->cluster_size;
    if (has_subclusters(s)) {
        subcluster_cow_range(bs, entry, bitmap, in_cluster, n, keep_old, cow_start, cow_end);
        // The old contents through the image's own mapping: zero
        // subclusters read as zeroes, unallocated ones from the backing file.
        if (*cow_start < in_cluster) {
            ret = read_guest_locked(bs, cluster_start + *cow_start, in_cluster - *cow_start,
                                    cow + *cow_start);
        }
        if (ret >= 0 && in_cluster + n < *cow_end) {
            ret = read_guest_locked(bs, cluster_start + in_cluster + n,
                                    *cow_end - (in_cluster + n), cow + in_cluster + n);
        }
        return ret;
    }
    if (n == s->cluster_size) {
        return 0;
    }
    memset(cow, 0, s->cluster_size);
    switch (qcow2_get_cluster_type(bs, entry)) {
    case QCOW2_CLUSTER_UNALLOCATED: {
        YAVOIOVector whole;
        yavo_iovec_init(&whole, 1);
        // Clusters past the disk (the machine-state area) have no backing data.
        int64_t clen = MAX(MIN(s->cluster_size, (int64_t)s->size - cluster_start), (int64_t)0);
        yavo_iovec_add(&whole, cow, clen);
        ret = read_backing(bs, cluster_start, clen, &whole, 0);
        yavo_iovec_destroy(&whole);
        break;
    }
    case QCOW2_CLUSTER_COMPRESSED:
        ret = decompress_cluster(bs, entry, cow, true);
        break;
    case QCOW2_CLUSTER_NORMAL:
        ret = bdrv_co_pread(s->data_file, entry & L2E_OFFSET_MASK, s->cluster_size, cow,
                            BDRV_REQ_NONE);
        break;
    default:
        break;
    }
    return ret;
}

// The L2 entry of one cluster of a run and, with subclusters, its bitmap.
typedef struct RunCluster {
    uint64_t entry;
    uint64_t bitmap;
} RunCluster;

// The count update of a run of new host clusters, run beside its data
// write.
typedef struct RunCountTask {
    AsyncTask task;
    BlockDriverState *bs;
    int64_t host;
    int64_t bytes;
} RunCountTask;

static int run_count_task_entry(AsyncTask *task)
{
    RunCountTask *t = (RunCountTask *)task;
    return qcow2_update_refcount(t->bs, t->host, t->bytes, 1);
}

// Writes [offset, offset + bytes), which covers the k clusters of rc, to a
// run of k new host clusters: one allocation (one refcount update for the
// run, per refcount block it touches) and one data write holding the
// guest's data and the old contents around it in the first and last
// cluster (head_cow and tail_cow, a cluster each). The data and the
// count are written side by side; the L2 entries follow later, after both
// (and a flush, see qcow2-cache.cpp), so an interruption leaves at most a
// leak. The L2
// tables the run needs are made writable before the run is placed, so
// that it stays contiguous. With keep_old (k is 1) the write goes into the
// host cluster the entry names, see fill_cow. The entries are left to
// publish_entries.
static int write_new_run(BlockDriverState *bs, int64_t offset, int64_t bytes, int k,
                         YAVOIOVector *qiov, size_t qoff, BdrvRequestFlags flags,
                         const RunCluster *rc, bool keep_old, uint8_t *head_cow,
                         uint8_t *tail_cow, PendingEntry *pending)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int64_t cs = s->cluster_size;
    int64_t in_first = offset & (cs - 1);
    int64_t run_start = offset - in_first;
    int64_t last_start = run_start + (int64_t)(k - 1) * cs;
    int64_t end_in_last = offset + bytes - last_start;
    assert(k >= 1 && (k == 1 || !keep_old) && end_in_last > 0 && end_in_last <= cs);
    int64_t head_start, head_end, tail_start, tail_end;
    int ret = fill_cow(bs, run_start, in_first, MIN(bytes, cs - in_first), rc[0].entry,
                       rc[0].bitmap, keep_old, head_cow, &head_start, &head_end);
    if (k == 1) {
        tail_cow = head_cow;
        tail_start = head_start;
        tail_end = head_end;
    } else if (ret >= 0) {
        ret = fill_cow(bs, last_start, 0, end_in_last, rc[k - 1].entry, rc[k - 1].bitmap, false,
                       tail_cow, &tail_start, &tail_end);
        // The run is contiguous: the first cluster is written to its end,
        // the last from its start.
        assert(head_end == cs && tail_start == 0);
    }
    // Every L2 table the run touches, before the data clusters are placed.
    int l2_shift = s->cluster_bits + s->l2_bits;
    uint64_t l2w = 0;
    for (int j = 0; j < k && ret >= 0; j++) {
        uint64_t g = (uint64_t)run_start + (uint64_t)j * cs;
        if (j == 0 || (g & (((uint64_t)1 << l2_shift) - 1)) == 0) {
            ret = get_l2_for_write(bs, g >> l2_shift, &l2w);
        }
        pending[j].l2_offset = l2w;
        pending[j].l2_index = (g >> s->cluster_bits) & (s->l2_size - 1);
    }
    int64_t host = -1;
    bool df = qcow2_has_data_file(bs);
    if (ret >= 0 && keep_old) {
        host = (int64_t)(rc[0].entry & L2E_OFFSET_MASK);
        if (!df) {
            ret = check_host_cluster(bs, (uint64_t)host);
        }
    } else if (ret >= 0 && df) {
        // In a data file every cluster lies at its guest offset.
        host = run_start;
    } else if (ret >= 0) {
        // Counted once its data is written; the image lock keeps every
        // other allocation away meanwhile.
        host = qcow2_find_free_clusters(bs, (int64_t)k * cs);
        ret = host < 0 ? (int)host : 0;
    }
    bool count = ret >= 0 && !df && !keep_old;
    int64_t wstart = host + head_start;
    int64_t wend = host + (int64_t)(k - 1) * cs + tail_end;
    if (df && host < (int64_t)s->size) {
        // The last cluster of a data file ends with the disk.
        wend = MIN(wend, (int64_t)s->size);
    }
    if (ret >= 0 && !df) {
        ret = qcow2_pre_write_overlap_check(bs, 0, wstart, wend - wstart);
    }
    int64_t head_bytes = in_first - head_start;
    int64_t tail_bytes = MAX(wend - (host + (int64_t)(k - 1) * cs) - end_in_last, (int64_t)0);
    // One count update for the run, beside the data write rather than
    // after it: each waits for a worker thread, and nothing names the run
    // before both are done (the entries are published later), so their
    // order does not matter to an interruption. A failed update puts the
    // counts back itself; a failed data write gives back a counted run.
    AsyncTaskPool *counting = nullptr;
    if (ret >= 0 && count) {
        counting = aio_task_pool_new(1);
        RunCountTask *t = g_new(RunCountTask, 1);
        *t = {{nullptr, run_count_task_entry, 0}, bs, host, (int64_t)k * cs};
        aio_task_pool_start_task(counting, &t->task);
    }
    if (ret >= 0) {
        YAVOIOVector v;
        yavo_iovec_init(&v, qiov->niov + 2);
        if (head_bytes > 0) {
            yavo_iovec_add(&v, head_cow + head_start, head_bytes);
        }
        yavo_iovec_concat(&v, qiov, qoff, bytes);
        if (tail_bytes > 0) {
            yavo_iovec_add(&v, tail_cow + end_in_last, tail_bytes);
        }
        ret = bdrv_co_pwritev(s->data_file, wstart, wend - wstart, &v,
                              (BdrvRequestFlags)(flags & BDRV_REQ_FUA));
        yavo_iovec_destroy(&v);
    }
    if (counting) {
        aio_task_pool_wait_all(counting);
        int counted = aio_task_pool_status(counting);
        aio_task_pool_free(counting);
        if (ret < 0 && counted >= 0) {
            qcow2_free_clusters(bs, host, (int64_t)k * cs);
        } else if (ret >= 0) {
            ret = counted;
        }
        if (ret >= 0) {
            qcow2_skip_allocated(bs, host, (int64_t)k * cs);
        }
    }
    if (ret >= 0 && (head_bytes > 0 || tail_bytes > 0)) {
        // Data the guest did not write now lives in the new clusters only.
        s->l2_depends_on_flush = true;
    }
    if (ret < 0) {
        return ret;
    }
    for (int j = 0; j < k; j++) {
        pending[j].host = (uint64_t)host + (uint64_t)j * cs;
        if (has_subclusters(s)) {
            int64_t a = j == 0 ? head_start : 0;
            int64_t b = j == k - 1 ? tail_end : cs;
            pending[j].bitmap = bitmap_set_allocated(rc[j].bitmap, (int)(a >> s->subcluster_bits),
                                                     (int)((b - 1) >> s->subcluster_bits));
        } else {
            pending[j].bitmap = 0;
        }
        pending[j].old_entry = keep_old ? 0 : rc[j].entry;
        pending[j].fresh = !keep_old;
    }
    return 0;
}

// How a write reaches one cluster: in place, into the host cluster the
// image already owns but with subclusters to fill around it, or to a new
// host cluster.
typedef enum ClusterWriteKind {
    CLUSTER_WRITE_IN_PLACE,
    CLUSTER_WRITE_KEEP_OLD,
    CLUSTER_WRITE_NEW,
} ClusterWriteKind;

static ClusterWriteKind cluster_write_kind(BlockDriverState *bs, uint64_t offset, int64_t n,
                                           uint64_t entry, uint64_t bitmap)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t l1_index = offset >> (s->cluster_bits + s->l2_bits);
    bool owned = qcow2_get_cluster_type(bs, entry) == QCOW2_CLUSTER_NORMAL &&
                 (entry & QCOW_OFLAG_COPIED) && (s->l1_table[l1_index] & QCOW_OFLAG_COPIED);
    if (!owned) {
        return CLUSTER_WRITE_NEW;
    }
    if (!has_subclusters(s)) {
        return CLUSTER_WRITE_IN_PLACE;
    }
    // Only subclusters that hold data already are written in place.
    int64_t in_cluster = (int64_t)(offset & (s->cluster_size - 1));
    int first = (int)(in_cluster >> s->subcluster_bits);
    int last = (int)((in_cluster + n - 1) >> s->subcluster_bits);
    Qcow2SubclusterType st;
    int run = qcow2_get_subcluster_range_type(bs, entry, bitmap, first, &st);
    return st == QCOW2_SUBCLUSTER_NORMAL && run > last - first ? CLUSTER_WRITE_IN_PLACE
                                                               : CLUSTER_WRITE_KEEP_OLD;
}

static int qcow2_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                            YAVOIOVector *qiov, BdrvRequestFlags flags)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    size_t qoff = 0;
    int ret = 0;
    uint8_t *cow = nullptr;  // two clusters: the first and the last of a run
    // Clusters of one run, and entries written but not yet published.
    enum { MAX_RUN = 256 };
    RunCluster *rc = nullptr;
    PendingEntry *pending = nullptr;
    int npending = 0;
    bool locked = false;
    bool allocated = false;
    while (bytes > 0 && ret >= 0) {
        if (s->broken) {
            ret = -EIO;
            break;
        }
        int64_t in_cluster = offset & (s->cluster_size - 1);
        int64_t n = MIN(bytes, s->cluster_size - in_cluster);
        uint64_t entry, l2_offset, bitmap;
        if (!locked) {
            yavo_co_mutex_lock(&s->lock);
            locked = true;
        }
        ret = get_l2_entry(bs, offset, &entry, &l2_offset, &bitmap);
        if (ret < 0) {
            break;
        }
        ClusterWriteKind kind = cluster_write_kind(bs, (uint64_t)offset, n, entry, bitmap);
        if (kind == CLUSTER_WRITE_IN_PLACE) {
            ret = publish_entries(bs, pending, npending, 0);
            npending = 0;
            uint64_t host = (entry & L2E_OFFSET_MASK) + in_cluster;
            // The data file holds no metadata and may grow.
            if (ret >= 0 && !qcow2_has_data_file(bs)) {
                ret = check_host_cluster(bs, entry & L2E_OFFSET_MASK);
            }
            if (ret >= 0 && !qcow2_has_data_file(bs)) {
                ret = qcow2_pre_write_overlap_check(bs, 0, host, n);
            }
            if (ret >= 0) {
                data_io_begin(s);
            }
            yavo_co_mutex_unlock(&s->lock);
            locked = false;
            if (ret >= 0) {
                YAVOIOVector sub;
                yavo_iovec_init_slice(&sub, qiov, qoff, n);
                BLKDBG_CO_EVENT(s->data_file, BLKDEBUG_EVENT_WRITE_AIO);
                ret = bdrv_co_pwritev(s->data_file, host, n, &sub, BDRV_REQ_NONE);
                yavo_iovec_destroy(&sub);
                data_io_end(s);
            }
        } else {
            if (!cow) {
                cow = (uint8_t *)yavo_try_memalign(4096, 2 * s->cluster_size);
                if (!cow) {
                    ret = -ENOMEM;
                    break;
                }
                rc = g_new(RunCluster, MAX_RUN);
                pending = g_new(PendingEntry, MAX_RUN);
            }
            // The clusters that follow and need new host clusters too join
            // the run.
            rc[0].entry = entry;
            rc[0].bitmap = bitmap;
            int k = 1;
            while (kind == CLUSTER_WRITE_NEW && k < MAX_RUN - npending && n < bytes) {
                int64_t n2 = MIN(bytes - n, s->cluster_size);
                uint64_t e2, l2o2, bm2;
                // A cluster whose entry cannot be read ends the run; the
                // next round meets the error.
                if (get_l2_entry(bs, offset + n, &e2, &l2o2, &bm2) < 0 ||
                    cluster_write_kind(bs, (uint64_t)(offset + n), n2, e2, bm2) != CLUSTER_WRITE_NEW) {
                    break;
                }
                rc[k].entry = e2;
                rc[k].bitmap = bm2;
                k++;
                n += n2;
            }
            // The lock stays held until the entries are published, so no
            // other request sees the clusters unallocated meanwhile.
            ret = write_new_run(bs, offset, n, k, qiov, qoff, flags, rc,
                                kind == CLUSTER_WRITE_KEEP_OLD, cow, cow + s->cluster_size,
                                pending + npending);
            allocated = true;
            if (ret >= 0) {
                npending += k;
            }
            if (ret >= 0 && npending == MAX_RUN) {
                ret = publish_entries(bs, pending, npending, 0);
                npending = 0;
            }
        }
        offset += n;
        bytes -= n;
        qoff += n;
    }
    if (npending) {
        int r2 = publish_entries(bs, pending, npending, ret);
        ret = ret < 0 ? ret : r2;
    }
    if (ret >= 0 && allocated && (flags & BDRV_REQ_FUA)) {
        // The new entries are part of what must be on disk.
        if (!locked) {
            yavo_co_mutex_lock(&s->lock);
            locked = true;
        }
        ret = qcow2_flush_caches(bs);
    }
    if (locked) {
        yavo_co_mutex_unlock(&s->lock);
    }
    yavo_vfree(cow);
    g_free(rc);
    g_free(pending);
    return ret;
}

// Compressed writes: each whole cluster (or the last, shorter one of the
// disk) is deflated and stored packed behind other compressed data. Only
// clusters that hold no data yet are written this way; data that does not
// shrink is written normally.
static int qcow2_co_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                       YAVOIOVector *qiov)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (qcow2_has_data_file(bs)) {
        return -ENOTSUP;
    }
    if (bytes == 0) {
        // The end of a stream of compressed writes: the file keeps its
        // length in whole sectors.
        int64_t len = bdrv_co_getlength(bs->file->bs);
        if (len < 0) {
            return (int)len;
        }
        return bdrv_co_truncate(bs->file, len, false, PREALLOC_MODE_OFF, BDRV_REQ_NONE, nullptr);
    }
    if (offset & (s->cluster_size - 1)) {
        return -EINVAL;
    }
    if ((bytes & (s->cluster_size - 1)) && offset + bytes != (int64_t)s->size) {
        return -EINVAL;
    }
    uint8_t *in = (uint8_t *)yavo_try_memalign(4096, s->cluster_size);
    uint8_t *out = (uint8_t *)g_try_malloc(s->cluster_size);
    int ret = in && out ? 0 : -ENOMEM;
    size_t qoff = 0;
    while (ret >= 0 && bytes > 0) {
        int64_t n = MIN(bytes, s->cluster_size);
        memset(in, 0, s->cluster_size);
        yavo_iovec_to_buf(qiov, qoff, in, n);
        int64_t clen = qcow2_co_compress(bs, out, s->cluster_size - 1, in, s->cluster_size);
        if (clen == -ENOMEM) {
            // Does not shrink: an ordinary write.
            YAVOIOVector sub;
            yavo_iovec_init_slice(&sub, qiov, qoff, n);
            ret = qcow2_co_pwritev(bs, offset, n, &sub, BDRV_REQ_NONE);
            yavo_iovec_destroy(&sub);
        } else if (clen < 0) {
            ret = -EINVAL;
        } else {
            yavo_co_mutex_lock(&s->lock);
            uint64_t entry, l2_offset, l2w = 0;
            int64_t host = -1;
            ret = s->broken ? -EIO : get_l2_entry(bs, offset, &entry, &l2_offset);
            if (ret >= 0) {
                Qcow2ClusterType t = qcow2_get_cluster_type(bs, entry);
                // Never over data already stored.
                if (t != QCOW2_CLUSTER_UNALLOCATED && t != QCOW2_CLUSTER_ZERO_PLAIN) {
                    ret = -EIO;
                }
            }
            if (ret >= 0) {
                ret = get_l2_for_write(bs, (uint64_t)offset >> (s->cluster_bits + s->l2_bits), &l2w);
            }
            if (ret >= 0) {
                host = qcow2_alloc_bytes(bs, (int)clen);
                ret = host < 0 ? (int)host : 0;
            }
            if (ret >= 0) {
                ret = qcow2_pre_write_overlap_check(bs, 0, host, clen);
            }
            if (ret >= 0) {
                ret = bdrv_co_pwrite(bs->file, host, clen, out, BDRV_REQ_NONE);
            }
            if (ret >= 0) {
                uint64_t nsec = ((uint64_t)host + clen - 1) / 512 - (uint64_t)host / 512;
                assert(((uint64_t)host & ~s->cluster_offset_mask) == 0 && nsec <= s->csize_mask);
                uint64_t e = (uint64_t)host | QCOW_OFLAG_COMPRESSED | (nsec << s->csize_shift);
                ret = set_l2_entry(bs, l2w, ((uint64_t)offset >> s->cluster_bits) & (s->l2_size - 1), e,
                                   0);
            }
            if (ret < 0 && host >= 0) {
                qcow2_free_clusters(bs, host, clen);
            }
            yavo_co_mutex_unlock(&s->lock);
        }
        offset += n;
        bytes -= n;
        qoff += n;
    }
    yavo_vfree(in);
    g_free(out);
    return ret;
}

// Whether a range reads as zeros through the whole backing chain, as far
// as block status can tell cheaply.
static bool range_is_zero(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    bytes = MIN(bytes, bs->total_sectors * 512 - offset);
    while (bytes > 0) {
        int64_t pnum = 0;
        int ret = bdrv_block_status_above(bs, nullptr, offset, bytes, &pnum, nullptr, nullptr);
        if (ret < 0 || !(ret & BDRV_BLOCK_ZERO) || pnum <= 0) {
            return false;
        }
        offset += pnum;
        bytes -= pnum;
    }
    return true;
}

// Full clusters become zero clusters; partial ones are written.
// Writes zeros over part of one cluster through the ordinary write path.
static int write_zero_bytes(BlockDriverState *bs, int64_t offset, int64_t n)
{
    void *z = g_malloc0(n);
    YAVOIOVector v;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, z, n);
    int ret = qcow2_co_pwritev(bs, offset, n, &v, BDRV_REQ_NONE);
    yavo_iovec_destroy(&v);
    g_free(z);
    return ret;
}

// Makes the whole subclusters [offset, offset + bytes) of one cluster read
// as zeroes by their bitmap bits; the host cluster keeps its reference.
// -ENOTSUP for a compressed cluster, which is not zeroed in part. With
// must_be_zero, subclusters that hold data now (written since the caller
// looked) give -EAGAIN.
static int zero_l2_subclusters(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               bool must_be_zero)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int first = (int)((offset & (s->cluster_size - 1)) >> s->subcluster_bits);
    int count = (int)((bytes + s->subcluster_size - 1) >> s->subcluster_bits);
    assert(count > 0 && first + count <= s->subclusters_per_cluster);
    uint64_t entry, bitmap, l2_offset, l2w;
    int ret = get_l2_entry(bs, (uint64_t)offset, &entry, &l2_offset, &bitmap);
    if (ret < 0) {
        return ret;
    }
    if (qcow2_get_cluster_type(bs, entry) == QCOW2_CLUSTER_COMPRESSED) {
        return -ENOTSUP;
    }
    uint64_t m = qcow2_subcluster_mask(first, count);
    if (must_be_zero && (bitmap & m)) {
        return -EAGAIN;
    }
    uint64_t nbm = (bitmap | (m << 32)) & ~m;
    if (nbm == bitmap) {
        return 0;
    }
    ret = get_l2_for_write(bs, (uint64_t)offset >> (s->cluster_bits + s->l2_bits), &l2w);
    if (ret >= 0) {
        ret = set_l2_entry(bs, l2w, ((uint64_t)offset >> s->cluster_bits) & (s->l2_size - 1),
                           entry, nbm);
    }
    return ret;
}

// Zeroes part of one cluster of an image with subclusters: whole
// subclusters by their zero bits; a partial subcluster too when the rest
// of it reads as zeroes anyway, else its bytes are written as data.
static int zero_in_cluster(BlockDriverState *bs, int64_t offset, int64_t n)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int64_t scs = s->subcluster_size;
    int64_t end = offset + n;
    int64_t disk_end = (int64_t)s->size;
    // The disk's end counts as a subcluster boundary.
    int64_t lo = (offset + scs - 1) & ~(scs - 1);
    int64_t hi = end == disk_end ? end : end & ~(scs - 1);
    bool widen_lo = false, widen_hi = false;
    if (lo > hi) {
        // Inside one subcluster.
        int64_t ss = offset & ~(scs - 1);
        int64_t se = MIN(ss + scs, disk_end);
        if (range_is_zero(bs, ss, offset - ss) && range_is_zero(bs, end, se - end)) {
            lo = ss;
            hi = se;
            widen_lo = true;
        } else {
            return write_zero_bytes(bs, offset, n);
        }
    } else {
        if (lo > offset && range_is_zero(bs, lo - scs, offset - (lo - scs))) {
            lo -= scs;
            widen_lo = true;
        }
        if (hi < end && range_is_zero(bs, end, MIN(hi + scs, disk_end) - end)) {
            hi = MIN(hi + scs, disk_end);
            widen_hi = true;
        }
    }
    int ret = 0;
    if (!widen_lo && offset < lo) {
        ret = write_zero_bytes(bs, offset, lo - offset);
    }
    if (ret >= 0 && lo < hi) {
        yavo_co_mutex_lock(&s->lock);
        ret = s->broken ? -EIO : 0;
        // The edges were looked at without the lock: data written there
        // since then must not be zeroed with them.
        if (ret >= 0 && widen_lo) {
            ret = zero_l2_subclusters(bs, lo, scs, true);
            lo = ret >= 0 ? MIN(lo + scs, hi) : lo;
        }
        if (ret >= 0 && widen_hi && hi > lo) {
            ret = zero_l2_subclusters(bs, hi - 1, 1, true);
            hi = ret >= 0 ? MAX((hi - 1) & ~(scs - 1), lo) : hi;
        }
        if (ret >= 0 && lo < hi) {
            ret = zero_l2_subclusters(bs, lo, hi - lo, false);
        }
        yavo_co_mutex_unlock(&s->lock);
        if (ret == -EAGAIN) {
            return write_zero_bytes(bs, offset, n);
        }
        if (ret == -ENOTSUP) {
            // Compressed: its data is rewritten with the zeroes.
            ret = write_zero_bytes(bs, MAX(lo, offset), MIN(hi, end) - MAX(lo, offset));
        }
    }
    if (ret >= 0 && !widen_hi && hi < end && hi >= lo) {
        ret = write_zero_bytes(bs, hi, end - hi);
    }
    return ret;
}

static int qcow2_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  BdrvRequestFlags flags)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (s->qcow_version < 3) {
        return -ENOTSUP;
    }
    int ret = 0;
    if (qcow2_has_data_file(bs) && (s->autoclear_features & QCOW2_AUTOCLEAR_DATA_FILE_RAW)) {
        // A raw data file shows the guest's zeros itself.
        ret = bdrv_co_pwrite_zeroes(s->data_file, offset, bytes, flags);
        if (ret < 0) {
            return ret;
        }
    }
    while (bytes > 0 && ret >= 0) {
        int64_t in_cluster = offset & (s->cluster_size - 1);
        int64_t n = MIN(bytes, s->cluster_size - in_cluster);
        bool tail_cluster = offset + n == (int64_t)s->size;
        bool partial = in_cluster || (n < s->cluster_size && !tail_cluster);
        if (partial && has_subclusters(s)) {
            ret = zero_in_cluster(bs, offset, n);
            offset += n;
            bytes -= n;
            continue;
        }
        // A part of a cluster whose rest reads as zeros anyway makes the
        // whole cluster a zero cluster.
        int64_t cstart = offset - in_cluster;
        int64_t cend = MIN(cstart + s->cluster_size, (int64_t)s->size);
        bool widened = partial && range_is_zero(bs, cstart, in_cluster) &&
                       range_is_zero(bs, offset + n, cend - (offset + n));
        if (partial && !widened) {
            ret = write_zero_bytes(bs, offset, n);
        } else {
            int64_t zoff = widened ? cstart : offset;
            yavo_co_mutex_lock(&s->lock);
            uint64_t l1_index = (uint64_t)zoff >> (s->cluster_bits + s->l2_bits);
            uint64_t l2_index = ((uint64_t)zoff >> s->cluster_bits) & (s->l2_size - 1);
            uint64_t entry = 0, bitmap = 0, l2_offset, l2w;
            ret = get_l2_entry(bs, zoff, &entry, &l2_offset, &bitmap);
            Qcow2ClusterType t = qcow2_get_cluster_type(bs, entry);
            if (ret >= 0 && widened && t != QCOW2_CLUSTER_UNALLOCATED &&
                t != QCOW2_CLUSTER_ZERO_PLAIN && t != QCOW2_CLUSTER_ZERO_ALLOC) {
                // Data arrived meanwhile: only the asked bytes become zeros.
                yavo_co_mutex_unlock(&s->lock);
                ret = write_zero_bytes(bs, offset, n);
                offset += n;
                bytes -= n;
                continue;
            }
            if (ret >= 0) {
                ret = get_l2_for_write(bs, l1_index, &l2w);
            }
            if (ret >= 0) {
                bool owned = (t == QCOW2_CLUSTER_NORMAL || t == QCOW2_CLUSTER_ZERO_ALLOC) &&
                             (entry & QCOW_OFLAG_COPIED);
                bool unmap = (flags & BDRV_REQ_MAY_UNMAP) != 0;
                bool keep = owned && (!unmap || s->discard_no_unref);
                uint64_t val = keep ? (entry & (L2E_OFFSET_MASK | QCOW_OFLAG_COPIED)) : 0;
                uint64_t bm = 0;
                if (has_subclusters(s)) {
                    // The host cluster (when kept) stays, every subcluster
                    // reads as zeroes.
                    bm = QCOW_L2_BITMAP_ALL_ZEROES;
                } else {
                    val |= QCOW_OFLAG_ZERO;
                }
                ret = val == entry && bm == bitmap ? 0 : set_l2_entry(bs, l2w, l2_index, val, bm);
                s->free_discard_type = QCOW2_DISCARD_REQUEST;
                if (ret >= 0 && !keep) {
                    free_entry_clusters(bs, entry);
                } else if (ret >= 0 && unmap) {
                    discard_kept_cluster(bs, entry);
                }
                s->free_discard_type = QCOW2_DISCARD_OTHER;
            }
            yavo_co_mutex_unlock(&s->lock);
        }
        offset += n;
        bytes -= n;
    }
    return ret;
}

static int qcow2_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int ret = 0;
    if (s->qcow_version < 3 && bs->backing) {
        // Without zero clusters the backing data would show through.
        return -ENOTSUP;
    }
    // Only whole clusters can be given back.
    int64_t start = (offset + s->cluster_size - 1) & ~(s->cluster_size - 1);
    int64_t end = MIN(offset + bytes, (int64_t)s->size);
    if (end != (int64_t)s->size) {
        end &= ~(s->cluster_size - 1);
    }
    yavo_co_mutex_lock(&s->lock);
    for (int64_t o = start; o < end && ret >= 0; o += s->cluster_size) {
        uint64_t entry, bitmap, l2_offset, l2w;
        ret = get_l2_entry(bs, o, &entry, &l2_offset, &bitmap);
        if (ret < 0) {
            continue;
        }
        uint64_t l1_index = (uint64_t)o >> (s->cluster_bits + s->l2_bits);
        uint64_t l2_index = ((uint64_t)o >> s->cluster_bits) & (s->l2_size - 1);
        Qcow2ClusterType t = qcow2_get_cluster_type(bs, entry);
        if ((!bs->backing || s->qcow_version < 3) && t != QCOW2_CLUSTER_NORMAL && t != QCOW2_CLUSTER_ZERO_ALLOC &&
            t != QCOW2_CLUSTER_COMPRESSED) {
            continue;  // reads as zeros already
        }
        // The host cluster stays referenced (and only its data goes) when
        // asked to, unless others share it.
        bool keep = s->discard_no_unref && (t == QCOW2_CLUSTER_NORMAL || t == QCOW2_CLUSTER_ZERO_ALLOC) &&
                    (entry & QCOW_OFLAG_COPIED);
        ret = get_l2_for_write(bs, l1_index, &l2w);
        if (ret >= 0) {
            // Version 3 marks the range as zeros, so that a backing file's
            // data never shows through.
            uint64_t val = keep ? entry & (L2E_OFFSET_MASK | QCOW_OFLAG_COPIED) : 0;
            uint64_t bm = 0;
            if (has_subclusters(s)) {
                bm = QCOW_L2_BITMAP_ALL_ZEROES;
            } else if (s->qcow_version >= 3) {
                val |= QCOW_OFLAG_ZERO;
            } else {
                val = 0;
            }
            ret = val == entry && bm == bitmap ? 0 : set_l2_entry(bs, l2w, l2_index, val, bm);
        }
        s->free_discard_type = QCOW2_DISCARD_REQUEST;
        if (ret >= 0 && !keep) {
            free_entry_clusters(bs, entry);
        } else if (ret >= 0) {
            discard_kept_cluster(bs, entry);
        }
        s->free_discard_type = QCOW2_DISCARD_OTHER;
    }
    yavo_co_mutex_unlock(&s->lock);
    return ret;
}

// Grows the L1 table to at least min_size entries at a new place.
int qcow2_grow_l1_table(BlockDriverState *bs, uint64_t min_size)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (min_size <= s->l1_size) {
        return 0;
    }
    if (min_size > QCOW_MAX_L1_BYTES / 8) {
        return -EFBIG;
    }
    int64_t bytes = (int64_t)min_size * 8;
    int64_t new_off = qcow2_alloc_clusters(bs, bytes);
    if (new_off < 0) {
        return (int)new_off;
    }
    int64_t alloc_bytes = (bytes + s->cluster_size - 1) & ~(s->cluster_size - 1);
    uint64_t *be = (uint64_t *)g_malloc0(alloc_bytes);
    for (uint32_t i = 0; i < s->l1_size; i++) {
        be[i] = GUINT64_TO_BE(s->l1_table[i]);
    }
    int ret = qcow2_pre_write_overlap_check(bs, 0, new_off, alloc_bytes);
    if (ret >= 0) {
        ret = bdrv_co_pwrite(bs->file, new_off, alloc_bytes, be, BDRV_REQ_NONE);
    }
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    if (ret >= 0) {
        uint8_t hdr[12];
        put32(hdr, (uint32_t)min_size);
        put64(hdr + 4, new_off);
        ret = bdrv_co_pwrite(bs->file, 36, 12, hdr, BDRV_REQ_FUA);
    }
    g_free(be);
    if (ret < 0) {
        qcow2_free_clusters(bs, new_off, alloc_bytes);
        return ret;
    }
    uint64_t old_off = s->l1_table_offset;
    int64_t old_bytes = (int64_t)s->l1_size * 8;
    s->l1_table = (uint64_t *)g_realloc(s->l1_table, (size_t)min_size * 8);
    memset(s->l1_table + s->l1_size, 0, (min_size - s->l1_size) * 8);
    s->l1_size = (uint32_t)min_size;
    s->l1_table_offset = new_off;
    if (old_bytes) {
        qcow2_free_clusters(bs, old_off, old_bytes);
    }
    return 0;
}

// Gives every cluster of [old_size, new_size) that holds nothing a host
// cluster of zeroes (the lock held): one contiguous run per L2 table, zeroed
// in the file and flushed before the table names it. Clusters the old size
// reaches into keep what they are, so backing data never disappears.
static int qcow2_preallocate(BlockDriverState *bs, uint64_t old_size, uint64_t new_size,
                             PreallocMode mode)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t cs = (uint64_t)s->cluster_size;
    uint64_t g = (old_size + cs - 1) & ~(cs - 1);
    uint64_t end = (new_size + cs - 1) & ~(cs - 1);
    int64_t file_end = 0;
    int ret = 0;
    std::vector<uint32_t> idx;
    std::vector<uint64_t> bitmaps;  // kept as they are: preallocation allocates no subcluster
    while (ret >= 0 && g < end) {
        uint64_t l1_index = g >> (s->cluster_bits + s->l2_bits);
        uint64_t table_end = MIN(end, (l1_index + 1) << (s->cluster_bits + s->l2_bits));
        idx.clear();
        bitmaps.clear();
        for (uint64_t o = g; ret >= 0 && o < table_end; o += cs) {
            uint64_t e, l2o, bm;
            ret = get_l2_entry(bs, (int64_t)o, &e, &l2o, &bm);
            Qcow2ClusterType t = qcow2_get_cluster_type(bs, e);
            if (ret >= 0 && (t == QCOW2_CLUSTER_UNALLOCATED || t == QCOW2_CLUSTER_ZERO_PLAIN)) {
                idx.push_back((uint32_t)((o >> s->cluster_bits) & (s->l2_size - 1)));
                bitmaps.push_back(bm);
            }
        }
        uint64_t l2w = 0;
        if (ret >= 0 && !idx.empty()) {
            ret = get_l2_for_write(bs, l1_index, &l2w);
        }
        if (ret >= 0 && !idx.empty() && qcow2_has_data_file(bs)) {
            // Data file clusters lie at their guest offsets: only the
            // entries are written.
            uint64_t table_start = (uint64_t)l1_index << (s->cluster_bits + s->l2_bits);
            for (size_t k = 0; k < idx.size() && ret >= 0; k++) {
                ret = set_l2_entry(bs, l2w, idx[k],
                                   (table_start + ((uint64_t)idx[k] << s->cluster_bits)) |
                                       QCOW_OFLAG_COPIED,
                                   bitmaps[k]);
            }
        } else if (ret >= 0 && !idx.empty()) {
            int64_t n = (int64_t)idx.size() * s->cluster_size;
            int64_t host = qcow2_alloc_clusters(bs, n);
            ret = host < 0 ? (int)host : 0;
            if (ret >= 0) {
                ret = qcow2_pre_write_overlap_check(bs, 0, host, n);
            }
            if (ret >= 0) {
                // Whatever the file held there before must read as zeroes.
                ret = bdrv_co_pwrite_zeroes(bs->file, host, n, BDRV_REQ_NONE);
            }
            if (ret >= 0) {
                ret = qcow2_sync_barrier(bs, &s->refcounts_unsynced);
                if (ret >= 0) {
                    ret = bdrv_co_flush(bs->file->bs);
                }
            }
            size_t linked = 0;
            for (; linked < idx.size() && ret >= 0; linked++) {
                ret = set_l2_entry(bs, l2w, idx[linked],
                                   ((uint64_t)host + linked * cs) | QCOW_OFLAG_COPIED,
                                   bitmaps[linked]);
            }
            if (ret < 0 && host > 0 && linked > 1) {
                // Entries already set keep their clusters; the rest go back.
                qcow2_free_clusters(bs, host + (int64_t)(linked - 1) * cs,
                                    n - (int64_t)(linked - 1) * cs);
                host = 0;
            }
            if (ret < 0 && host > 0) {
                qcow2_free_clusters(bs, host, n);
            }
            file_end = MAX(file_end, host + n);
        }
        g = table_end;
    }
    if (ret >= 0 && mode != PREALLOC_MODE_METADATA && file_end > 0) {
        // Storage for the clusters at the end of the file, reserved now.
        int64_t len = bdrv_co_getlength(bs->file->bs);
        if (len >= 0 && len < file_end) {
            Error *local_err = nullptr;
            ret = bdrv_co_truncate(bs->file, file_end, false, mode, BDRV_REQ_NONE, &local_err);
            error_free(local_err);
        }
    }
    if (ret >= 0) {
        ret = qcow2_sync_barrier(bs, &s->tables_unsynced);
    }
    return ret;
}

// Drops the L2 tables of the L1 entries from n on: the on-disk entries
// are zeroed and flushed before the tables' references go.
static int qcow2_shrink_l1_table(BlockDriverState *bs, uint64_t n)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (n >= s->l1_size) {
        return 0;
    }
    int64_t bytes = (int64_t)(s->l1_size - n) * 8;
    int ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L1,
                                            (int64_t)(s->l1_table_offset + n * 8), bytes);
    if (ret >= 0) {
        void *zeroes = g_malloc0(bytes);
        ret = bdrv_co_pwrite(bs->file, (int64_t)(s->l1_table_offset + n * 8), bytes, zeroes,
                             BDRV_REQ_NONE);
        g_free(zeroes);
    }
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    for (uint64_t i = s->l1_size; i-- > n;) {
        uint64_t l2 = s->l1_table[i] & L1E_OFFSET_MASK;
        if (l2 && ret >= 0) {
            qcow2_cache_drop(&s->l2_cache, l2);
            qcow2_free_clusters(bs, (int64_t)l2, s->cluster_size);
        }
        // On a failed write the entries may still name their tables on
        // disk: forgetting them here leaks those tables at worst.
        s->l1_table[i] = 0;
    }
    return ret;
}

// Cuts the guest disk to new_size (below the current size): the clusters
// past it are given back, then the L2 tables that cover nothing, then the
// file's tail behind the last cluster in use. The header keeps the old size
// until the caller writes the new one, so an interruption loses nothing
// but data the user cut off.
static int qcow2_shrink(BlockDriverState *bs, uint64_t new_size, uint64_t new_l1_size,
                        Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int ret = 0;
    uint64_t start = (new_size + s->cluster_size - 1) & ~(uint64_t)(s->cluster_size - 1);
    for (uint64_t o = start; o < s->size && ret >= 0; o += s->cluster_size) {
        uint64_t entry, l2_offset, l2w;
        ret = get_l2_entry(bs, o, &entry, &l2_offset);
        if (ret < 0 || !l2_offset || !entry) {
            if (ret >= 0 && !l2_offset) {
                // No L2 table: skip to the next one.
                uint64_t cover = UINT64_C(1) << (s->cluster_bits + s->l2_bits);
                o = (o & ~(cover - 1)) + cover - s->cluster_size;
            }
            continue;
        }
        uint64_t l1_index = o >> (s->cluster_bits + s->l2_bits);
        uint64_t l2_index = (o >> s->cluster_bits) & (s->l2_size - 1);
        ret = get_l2_for_write(bs, l1_index, &l2w);
        if (ret >= 0) {
            ret = set_l2_entry(bs, l2w, l2_index, 0, 0);
        }
        if (ret >= 0) {
            free_entry_clusters(bs, entry);
        }
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to discard cropped clusters");
        return ret;
    }
    ret = qcow2_sync_barrier(bs, &s->refcounts_unsynced);
    if (ret >= 0) {
        ret = qcow2_shrink_l1_table(bs, new_l1_size);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to reduce the number of L2 tables");
        return ret;
    }
    ret = bdrv_co_flush(bs->file->bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to reduce the number of L2 tables");
        return ret;
    }
    ret = qcow2_shrink_reftable(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to discard unused refblocks");
        return ret;
    }

    int64_t file_len = bdrv_co_getlength(bs->file->bs);
    if (file_len < 0) {
        error_setg_errno(errp, (int)-file_len, "Failed to inquire current file length");
        return (int)file_len;
    }
    int64_t last = (file_len + s->cluster_size - 1) / s->cluster_size - 1;
    for (; last >= 0; last--) {
        uint64_t refcount;
        ret = qcow2_get_refcount(bs, last, &refcount);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to find the last cluster");
            return ret;
        }
        if (refcount) {
            break;
        }
    }
    if (last < 0) {
        error_setg(errp, "Failed to find the last cluster");
        return -EIO;
    }
    int64_t end = (last + 1) * s->cluster_size;
    if (end < file_len) {
        Error *local_err = nullptr;
        ret = bdrv_co_truncate(bs->file, end, true, PREALLOC_MODE_OFF, BDRV_REQ_NONE,
                               &local_err);
        if (ret < 0) {
            if (!local_err) {
                error_setg_errno(&local_err, -ret, "Could not resize the file");
            }
            warn_reportf_err(local_err, "Failed to truncate the tail of the image: ");
        }
    }
    return 0;
}

static int qcow2_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                             PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (offset % 512) {
        error_setg(errp, "The new size must be a multiple of 512");
        return -EINVAL;
    }
    if (prealloc < PREALLOC_MODE_OFF || prealloc > PREALLOC_MODE_FULL) {
        error_setg(errp, "Unsupported preallocation mode");
        return -ENOTSUP;
    }
    if ((uint64_t)offset < s->size && prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, "Preallocation can't be used for shrinking an image");
        return -EINVAL;
    }
    if ((uint64_t)offset < s->size && qcow2_has_data_file(bs)) {
        error_setg(errp, "Cannot shrink an image with an external data file");
        return -ENOTSUP;
    }
    if (qcow2_has_data_file(bs) && (s->autoclear_features & QCOW2_AUTOCLEAR_DATA_FILE_RAW) &&
        prealloc == PREALLOC_MODE_OFF) {
        // Every cluster of a raw data file is mapped at its place.
        prealloc = PREALLOC_MODE_METADATA;
    }
    // Version 3 snapshots record their own disk size.
    if (s->nb_snapshots && s->qcow_version < 3) {
        error_setg(errp, "Can't resize a v2 image which has snapshots");
        return -ENOTSUP;
    }
    {
        int bret = qcow2_truncate_bitmaps_check(bs, errp);
        if (bret < 0) {
            return bret;
        }
    }
    yavo_co_mutex_lock(&s->lock);
    uint64_t l1_cover = UINT64_C(1) << (s->cluster_bits + s->l2_bits);
    uint64_t need = ((uint64_t)offset + l1_cover - 1) / l1_cover;
    int ret = 0;
    if ((uint64_t)offset < s->size) {
        ret = qcow2_shrink(bs, (uint64_t)offset, need, errp);
        if (ret < 0) {
            yavo_co_mutex_unlock(&s->lock);
            return ret;
        }
    } else if (need > INT32_MAX) {
        ret = -EFBIG;
    } else {
        ret = qcow2_grow_l1_table(bs, need);
    }
    if (ret < 0) {
        yavo_co_mutex_unlock(&s->lock);
        error_setg_errno(errp, -ret, "Failed to grow the L1 table");
        return ret;
    }
    if (prealloc != PREALLOC_MODE_OFF) {
        ret = qcow2_preallocate(bs, s->size, (uint64_t)offset, prealloc);
        if (ret < 0) {
            yavo_co_mutex_unlock(&s->lock);
            error_setg_errno(errp, -ret, "Failed to preallocate the new area");
            return ret;
        }
    }
    if (qcow2_has_data_file(bs) && (uint64_t)offset > s->size) {
        // The data file grows with the disk; what it held past the old
        // end stays (an existing raw data file keeps its contents).
        int64_t dlen = bdrv_co_getlength(s->data_file->bs);
        PreallocMode dmode = prealloc == PREALLOC_MODE_METADATA ? PREALLOC_MODE_OFF : prealloc;
        if (dlen >= 0 && dlen < offset) {
            ret = bdrv_co_truncate(s->data_file, offset, false, dmode, BDRV_REQ_NONE, errp);
        }
        if (dlen < 0 || ret < 0) {
            yavo_co_mutex_unlock(&s->lock);
            ret = dlen < 0 ? (int)dlen : ret;
            if (dlen < 0) {
                error_setg_errno(errp, -ret, "Could not resize the data file");
            }
            return ret;
        }
    }
    uint8_t be[8];
    put64(be, offset);
    ret = bdrv_co_pwrite(bs->file, 24, 8, be, BDRV_REQ_FUA);
    if (ret < 0) {
        yavo_co_mutex_unlock(&s->lock);
        error_setg_errno(errp, -ret, "Failed to update the image size");
        return ret;
    }
    s->size = offset;
    s->l1_vm_state_index = need;
    yavo_co_mutex_unlock(&s->lock);
    return 0;
}

static int qcow2_co_flush_to_os(BlockDriverState *bs)
{
    // Tables held back (refcounts with lazy refcounts) are written; the
    // file is flushed after this. Guest data in a data file is flushed
    // with it, before the image file.
    Qcow2State *s = (Qcow2State *)bs->opaque;
    yavo_co_mutex_lock(&s->lock);
    int ret = qcow2_write_caches(bs);
    yavo_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }
    if (qcow2_has_data_file(bs)) {
        return bdrv_co_flush(s->data_file->bs);
    }
    return 0;
}

static int qcow2_co_check_locked(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (s->nb_snapshots && !s->snapshots) {
        // Opened for the check: the snapshot table was not read at open,
        // and everything the snapshots reference must be counted.
        Error *local_err = nullptr;
        if (qcow2_validate_table(bs, s->snapshots_offset, s->nb_snapshots, 40,
                                 QCOW_MAX_SNAPSHOTS_BYTES, "Snapshot table", &local_err) < 0 ||
            qcow2_read_snapshots(bs, &local_err) < 0) {
            fprintf(stderr, "ERROR failed to read the snapshot table: %s\n",
                    error_get_pretty(local_err));
            error_free(local_err);
            result->check_errors++;
            return -EIO;
        }
    }
    int ret = qcow2_check_refcounts(bs, result, fix);
    if (ret < 0) {
        return ret;
    }
    if (fix && !result->check_errors && !result->corruptions &&
        (s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        // Repairs held back by lazy refcounts reach the file first.
        ret = qcow2_flush_caches(bs);
        if (ret < 0) {
            return ret;
        }
        s->incompatible_features &= ~(uint64_t)QCOW2_INCOMPAT_DIRTY;
        s->lazy_dirty = false;
        ret = qcow2_update_header(bs);
    }
    return ret;
}

static int qcow2_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (fix && bs->read_only) {
        return -EACCES;
    }
    yavo_co_mutex_lock(&s->lock);
    int ret = qcow2_co_check_locked(bs, result, fix);
    yavo_co_mutex_unlock(&s->lock);
    return ret;
}

static int qcow2_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    if (buf_size >= 8 && be32(buf) == QCOW_MAGIC && be32(buf + 4) >= 2) {
        return 100;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Creation

static int qcow2_co_create(YDict *opts, Error **errp)
{
    Error *le = nullptr;
    const char *file = block_opt_str(opts, "file");
    if (!file) {
        error_setg(errp, "Parameter 'file' is missing");
        return -EINVAL;
    }
    BlockDriverState *fbs = bdrv_find_node(file);
    if (!fbs) {
        error_setg(errp, "Cannot find device='' nor node-name='%s'", file);
        return -EIO;
    }
    if (!ydict_haskey(opts, "size")) {
        error_setg(errp, "Parameter 'size' is missing");
        return -EINVAL;
    }
    int64_t size = block_opt_int(opts, "size", 0, &le);
    const char *version_s = block_opt_str(opts, "version");
    int64_t cluster_size = block_opt_int(opts, "cluster-size", 65536, &le);
    int64_t refcount_bits = block_opt_int(opts, "refcount-bits", 16, &le);
    bool lazy = block_opt_bool(opts, "lazy-refcounts", false, &le);
    bool extl2 = block_opt_bool(opts, "extended-l2", false, &le);
    const char *backing_file = block_opt_str(opts, "backing-file");
    const char *backing_fmt = block_opt_str(opts, "backing-fmt");
    const char *prealloc = block_opt_str(opts, "preallocation");
    const char *ctype = block_opt_str(opts, "compression-type");
    const char *data_file = block_opt_str(opts, "data-file");
    bool data_file_raw = block_opt_bool(opts, "data-file-raw", false, &le);
    if (le) {
        error_propagate(errp, le);
        return -EINVAL;
    }
    if (size < 0 || size % 512) {
        error_setg(errp, "Image size must be a multiple of %u bytes", 512);
        return -EINVAL;
    }
    int version = 3;
    if (version_s && !strcmp(version_s, "v2")) {
        version = 2;
    } else if (version_s && strcmp(version_s, "v3")) {
        error_setg(errp, "Parameter 'version' does not accept value '%s'", version_s);
        return -EINVAL;
    }
    if (extl2 && version < 3) {
        error_setg(errp, "Extended L2 entries are only supported with compatibility level 1.1 "
                         "and above (use version=v3 or greater)");
        return -EINVAL;
    }
    if (cluster_size < 512 || cluster_size > 2 * 1024 * 1024 ||
        (cluster_size & (cluster_size - 1))) {
        error_setg(errp, "Cluster size must be a power of two between %d and %dk", 512, 2048);
        return -EINVAL;
    }
    if (extl2) {
        if (cluster_size < 16384) {
            error_setg(errp, "Extended L2 entries are only supported with cluster sizes of at "
                             "least %u bytes", 16384);
            return -EINVAL;
        }
    }
    if (prealloc && strcmp(prealloc, "off")) {
        // Without subclusters, preallocated clusters would hide the
        // backing file.
        if (backing_file && !extl2) {
            error_setg(errp, "Backing file and preallocation can only be used at the same time "
                             "if extended_l2 is on");
            return -EINVAL;
        }
        if (strcmp(prealloc, "metadata") && strcmp(prealloc, "falloc") && strcmp(prealloc, "full")) {
            error_setg(errp, "Parameter 'preallocation' does not accept value '%s'", prealloc);
            return -EINVAL;
        }
    }
    if (backing_fmt && !backing_file) {
        error_setg(errp, "Backing format cannot be used without backing file");
        return -EINVAL;
    }
    if (backing_file && strlen(backing_file) > 259) {
        error_setg(errp, "Backing file name too long");
        return -EINVAL;
    }
    if (backing_fmt && strlen(backing_fmt) > 15) {
        error_setg(errp, "Backing format name too long");
        return -EINVAL;
    }
    if (lazy && version < 3) {
        error_setg(errp, "Lazy refcounts only supported with compatibility level 1.1 and above "
                         "(use version=v3 or greater)");
        return -EINVAL;
    }
    if (refcount_bits <= 0 || refcount_bits > 64 || (refcount_bits & (refcount_bits - 1))) {
        error_setg(errp, "Refcount width must be a power of two and may not exceed 64 bits");
        return -EINVAL;
    }
    if (version < 3 && refcount_bits != 16) {
        error_setg(errp, "Different refcount widths than 16 bits require compatibility level 1.1 "
                         "or above (use version=v3 or greater)");
        return -EINVAL;
    }
    if (ydict_haskey(opts, "data-file") && !data_file) {
        error_setg(errp, "Invalid parameter type for 'data-file', expected: string");
        return -EINVAL;
    }
    if (data_file_raw) {
        if (!data_file) {
            error_setg(errp, "data-file-raw requires data-file");
            return -EINVAL;
        }
        if (backing_file) {
            error_setg(errp, "Backing file and data-file-raw cannot be used at the same time");
            return -EINVAL;
        }
        // Every cluster is mapped at its place from the start.
        if (!prealloc || !strcmp(prealloc, "off")) {
            prealloc = "metadata";
        }
    }
    BlockDriverState *dbs = nullptr;
    if (data_file) {
        if (version < 3) {
            error_setg(errp, "External data files are only supported with compatibility level 1.1 "
                             "and above (use version=v3 or greater)");
            return -EINVAL;
        }
        dbs = bdrv_find_node(data_file);
        if (!dbs) {
            error_setg(errp, "Cannot find device='' nor node-name='%s'", data_file);
            return -EIO;
        }
    }
    if (ydict_haskey(opts, "encrypt")) {
        error_setg(errp, "Encrypted images cannot be created: this build has no cipher");
        return -ENOTSUP;
    }
    if (ctype && strcmp(ctype, "zlib")) {
        error_setg(errp, "Parameter 'compression-type' does not accept value '%s'", ctype);
        return -EINVAL;
    }
    int refcount_order = __builtin_ctzll(refcount_bits);
    int cluster_bits = __builtin_ctzll(cluster_size);

    if (fbs->read_only) {
        error_setg(errp, "Block node is read-only");
        return -EPERM;
    }
    BdrvChild *root = bdrv_root_attach(fbs, "root", nullptr,
                                       BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                                       BLK_PERM_ALL, errp);
    if (!root) {
        return -EPERM;
    }
    uint8_t *buf = (uint8_t *)yavo_memalign(4096, cluster_size * 2);
    memset(buf, 0, cluster_size);
    put32(buf, QCOW_MAGIC);
    put32(buf + 4, version);
    put32(buf + 20, cluster_bits);
    put64(buf + 48, cluster_size);
    put32(buf + 56, 1);
    if (version >= 3) {
        put64(buf + 72, (dbs ? QCOW2_INCOMPAT_DATA_FILE : 0) | (extl2 ? QCOW2_INCOMPAT_EXTL2 : 0));
        put64(buf + 80, lazy ? QCOW2_COMPAT_LAZY_REFCOUNTS : 0);
        put64(buf + 88, data_file_raw ? QCOW2_AUTOCLEAR_DATA_FILE_RAW : 0);
        put32(buf + 96, refcount_order);
        put32(buf + 100, HEADER_V3_LEN);
    }
    int ret = bdrv_co_pwrite(root, 0, cluster_size, buf, BDRV_REQ_NONE);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write qcow2 header");
        goto out;
    }
    memset(buf, 0, cluster_size * 2);
    put64(buf, 2 * cluster_size);
    ret = bdrv_co_pwrite(root, cluster_size, 2 * cluster_size, buf, BDRV_REQ_NONE);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write refcount table");
        goto out;
    }
    // The format node below takes the file for itself.
    bdrv_root_detach(root);
    root = nullptr;
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "file", fbs->node_name);
        if (dbs) {
            ydict_put_str(o, "data-file", dbs->node_name);
        }
        BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_NO_FLUSH |
                                                         BDRV_O_NO_BACKING, errp);
        if (!bs) {
            ret = -EIO;
            goto out;
        }
        Qcow2State *s = (Qcow2State *)bs->opaque;
        yavo_co_mutex_lock(&s->lock);
        int64_t off = qcow2_alloc_clusters(bs, 3 * cluster_size);
        if (off < 0) {
            yavo_co_mutex_unlock(&s->lock);
            error_setg_errno(errp, (int)-off, "Could not allocate clusters for qcow2 header and "
                                              "refcount table");
            ret = (int)off;
            bdrv_unref(bs);
            goto out;
        }
        assert(off == 0);
        if (dbs) {
            // A data file beside the image is recorded by its name alone,
            // so that the image finds it again (and may move with it).
            g_autofree char *ddir = g_path_get_dirname(dbs->filename);
            g_autofree char *idir = g_path_get_dirname(fbs->filename);
            g_free(s->image_data_file);
            s->image_data_file = !strcmp(ddir, idir) ? g_path_get_basename(dbs->filename)
                                                     : g_strdup(dbs->filename);
        }
        ret = qcow2_update_header(bs);
        yavo_co_mutex_unlock(&s->lock);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not update qcow2 header");
            bdrv_unref(bs);
            goto out;
        }
        BdrvChild c = {};
        c.bs = bs;
        Error *terr = nullptr;
        PreallocMode mode = !prealloc || !strcmp(prealloc, "off")  ? PREALLOC_MODE_OFF
                            : !strcmp(prealloc, "metadata")         ? PREALLOC_MODE_METADATA
                            : !strcmp(prealloc, "falloc")           ? PREALLOC_MODE_FALLOC
                                                                    : PREALLOC_MODE_FULL;
        ret = bdrv_co_truncate(&c, size, false, mode, BDRV_REQ_NONE, &terr);
        if (ret < 0) {
            error_propagate_prepend(errp, terr, "Could not resize image: ");
            bdrv_unref(bs);
            goto out;
        }
        if (backing_file) {
            g_strlcpy(bs->backing_file, backing_file, sizeof(bs->backing_file));
            g_strlcpy(bs->backing_format, backing_fmt ? backing_fmt : "", sizeof(bs->backing_format));
            yavo_co_mutex_lock(&s->lock);
            ret = qcow2_update_header(bs);
            yavo_co_mutex_unlock(&s->lock);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Could not assign backing file '%s' with format '%s'",
                                 backing_file, backing_fmt ? backing_fmt : "");
                bdrv_unref(bs);
                goto out;
            }
        }
        bdrv_co_flush(bs);
        bdrv_unref(bs);
    }
    ret = bdrv_co_flush(fbs);
out:
    yavo_vfree(buf);
    if (root) {
        bdrv_root_detach(root);
    }
    return ret < 0 ? ret : 0;
}

// ---------------------------------------------------------------------------
// Machine state of snapshots, stored behind the disk from the first L1 entry
// the disk does not use.

static int64_t vmstate_offset(Qcow2State *s)
{
    return (int64_t)s->l1_vm_state_index << (s->cluster_bits + s->l2_bits);
}

static int qcow2_co_save_vmstate(BlockDriverState *bs, YAVOIOVector *qiov, int64_t pos)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int64_t off = vmstate_offset(s) + pos;
    int64_t end = off + (int64_t)qiov->size;
    if (pos < 0 || end < off) {
        return -EINVAL;
    }
    yavo_co_mutex_lock(&s->lock);
    uint64_t need = ((uint64_t)end + ((uint64_t)s->cluster_size << s->l2_bits) - 1) >>
                    (s->cluster_bits + s->l2_bits);
    int ret = qcow2_grow_l1_table(bs, need);
    yavo_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }
    return qcow2_co_pwritev(bs, off, (int64_t)qiov->size, qiov, BDRV_REQ_NONE);
}

static int qcow2_co_load_vmstate(BlockDriverState *bs, YAVOIOVector *qiov, int64_t pos)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (pos < 0) {
        return -EINVAL;
    }
    return qcow2_co_preadv(bs, vmstate_offset(s) + pos, (int64_t)qiov->size, qiov, BDRV_REQ_NONE);
}

// Drops every cluster of [start, end) (cluster-aligned) from the image:
// the entries become unallocated, so that a backing file shows through
// again, and their clusters are given back. Image lock held.
static int qcow2_discard_full(BlockDriverState *bs, int64_t start, int64_t end,
                              Qcow2DiscardType type)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int ret = 0;
    s->free_discard_type = type;
    for (int64_t o = start; o < end && ret >= 0; o += s->cluster_size) {
        uint64_t entry, l2_offset, l2w, bitmap = 0;
        ret = get_l2_entry(bs, o, &entry, &l2_offset, &bitmap);
        if (ret < 0 || !l2_offset || (!entry && !bitmap)) {
            continue;
        }
        uint64_t l1_index = (uint64_t)o >> (s->cluster_bits + s->l2_bits);
        uint64_t l2_index = ((uint64_t)o >> s->cluster_bits) & (s->l2_size - 1);
        ret = get_l2_for_write(bs, l1_index, &l2w);
        if (ret >= 0) {
            ret = set_l2_entry(bs, l2w, l2_index, 0, 0);
        }
        if (ret >= 0) {
            free_entry_clusters(bs, entry);
        }
    }
    s->free_discard_type = QCOW2_DISCARD_OTHER;
    return ret;
}

int qcow2_discard_vmstate(BlockDriverState *bs, uint64_t size)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int64_t start = vmstate_offset(s);
    int64_t end = start + (int64_t)((size + s->cluster_size - 1) & ~(uint64_t)(s->cluster_size - 1));
    return qcow2_discard_full(bs, start, end, QCOW2_DISCARD_OTHER);
}

// Emptying (committing an overlay into its backing file ends with it):
// every cluster of the virtual disk is dropped, the metadata tables stay.
static int qcow2_make_empty(BlockDriverState *bs)
{
    struct Empty {
        BlockDriverState *bs;
        int ret;
    } e = {bs, 0};
    bool done;
    bdrv_run_co_in(bs, [](void *opaque) {
        Empty *e = (Empty *)opaque;
        Qcow2State *s = (Qcow2State *)e->bs->opaque;
        yavo_co_mutex_lock(&s->lock);
        int64_t end = ((int64_t)s->size + s->cluster_size - 1) & ~(int64_t)(s->cluster_size - 1);
        e->ret = qcow2_discard_full(e->bs, 0, end, QCOW2_DISCARD_SNAPSHOT);
        if (e->ret >= 0) {
            e->ret = qcow2_write_caches(e->bs);
        }
        yavo_co_mutex_unlock(&s->lock);
    }, &e, &done);
    return e.ret;
}

// Metadata is written through, so switching to read-only needs only the
// flush the reopen does first. Switching to read-write is refused for
// images whose counts cannot be trusted until a read-write open repairs
// or a check clears them.
typedef struct BitmapsCo {
    BlockDriverState *bs;
    Error **errp;
    bool to_rw;
    int ret;
} BitmapsCo;

static int run_reopen_bitmaps(BlockDriverState *bs, bool to_rw, Error **errp)
{
    BitmapsCo c = {bs, errp, to_rw, 0};
    bool done;
    bdrv_run_co_in(bs, [](void *opaque) {
        BitmapsCo *c = (BitmapsCo *)opaque;
        Qcow2State *s = (Qcow2State *)c->bs->opaque;
        yavo_co_mutex_lock(&s->lock);
        c->ret = c->to_rw ? qcow2_reopen_bitmaps_rw(c->bs, c->errp)
                          : qcow2_reopen_bitmaps_ro(c->bs, c->errp);
        yavo_co_mutex_unlock(&s->lock);
    }, &c, &done);
    return c.ret;
}

static int qcow2_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    BlockDriverState *bs = state->bs;
    int flags = state->flags;
    Qcow2State *s = (Qcow2State *)bs->opaque;
    s->reopen_stored_bitmaps = false;
    s->reopen_to_rw = false;
    Qcow2RuntimeOpts *r = g_new0(Qcow2RuntimeOpts, 1);
    int ret = qcow2_update_options_prepare(bs, r, state->options, flags, errp);
    if (ret < 0) {
        g_free(r);
        return ret;
    }
    if (!(flags & BDRV_O_RDWR)) {
        if (!bs->read_only) {
            // Becoming read-only: the bitmaps are stored clean now.
            ret = run_reopen_bitmaps(bs, false, errp);
            if (ret < 0) {
                goto fail;
            }
            s->reopen_stored_bitmaps = true;
        }
    } else if (bs->read_only) {
        if ((s->incompatible_features & QCOW2_INCOMPAT_CORRUPT) || s->broken) {
            error_setg(errp, "qcow2: Image is corrupt; cannot be opened read/write");
            ret = -EACCES;
            goto fail;
        }
        if (s->incompatible_features & QCOW2_INCOMPAT_DIRTY) {
            error_setg(errp, "qcow2: Image was not closed cleanly; open it read/write to "
                             "repair it");
            ret = -EACCES;
            goto fail;
        }
        s->reopen_to_rw = true;
    }
    // The caches are replaced at commit: whatever they hold (the bitmaps
    // just stored included) goes to the file now. Becoming read-only or
    // leaving lazy refcounts makes the image clean.
    if (!bs->read_only && !s->broken) {
        bool was_lazy = s->use_lazy_refcounts;
        if (!(flags & BDRV_O_RDWR) || !r->use_lazy_refcounts) {
            s->use_lazy_refcounts = false;
            ret = qcow2_write_back_and_mark_clean(bs);
            s->use_lazy_refcounts = was_lazy;
        } else {
            struct WriteCo {
                BlockDriverState *bs;
                int ret;
            } w = {bs, 0};
            bool done;
            bdrv_run_co_in(bs, [](void *opaque) {
                WriteCo *w = (WriteCo *)opaque;
                Qcow2State *s = (Qcow2State *)w->bs->opaque;
                yavo_co_mutex_lock(&s->lock);
                w->ret = qcow2_write_caches(w->bs);
                yavo_co_mutex_unlock(&s->lock);
            }, &w, &done);
            ret = w.ret;
        }
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write the metadata caches");
            goto fail;
        }
    }
    state->opaque = r;
    return 0;

fail:
    qcow2_runtime_opts_discard(r);
    g_free(r);
    if (s->reopen_stored_bitmaps) {
        Error *err = nullptr;
        if (run_reopen_bitmaps(bs, true, &err) < 0) {
            error_reportf_err(err, "%s: Failed to make dirty bitmaps writable: ", bs->node_name);
        }
        s->reopen_stored_bitmaps = false;
    }
    return ret;
}

static void qcow2_reopen_commit(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    Qcow2State *s = (Qcow2State *)bs->opaque;
    Qcow2RuntimeOpts *r = (Qcow2RuntimeOpts *)state->opaque;
    qcow2_update_options_commit(bs, r);
    g_free(r);
    state->opaque = nullptr;
    // Reading the image again (after another process had it) takes the
    // options in force now.
    ydict_unref(s->open_options);
    s->open_options = ydict_clone_shallow(state->options);
    s->reopen_stored_bitmaps = false;
}

// Without a data file of its own the image's clusters live in the file
// child: a new file child carries them from now on.
static void qcow2_file_replaced(BlockDriverState *bs, BdrvChild *old_child)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (s && s->data_file == old_child) {
        s->data_file = bs->file;
    }
}

// A node that became writable takes its bitmaps back into use.
static void qcow2_reopen_commit_post(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (s->reopen_to_rw) {
        Error *err = nullptr;
        if (run_reopen_bitmaps(bs, true, &err) < 0) {
            error_reportf_err(err, "%s: Failed to make dirty bitmaps writable: ", bs->node_name);
        }
    }
    s->reopen_to_rw = false;
}

// The node stays as it was: bitmaps stored for the read-only switch are
// taken back into use.
static void qcow2_reopen_abort(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    Qcow2State *s = (Qcow2State *)bs->opaque;
    Qcow2RuntimeOpts *r = (Qcow2RuntimeOpts *)state->opaque;
    if (r) {
        qcow2_runtime_opts_discard(r);
        g_free(r);
        state->opaque = nullptr;
    }
    if (s->reopen_stored_bitmaps) {
        Error *err = nullptr;
        if (run_reopen_bitmaps(bs, true, &err) < 0) {
            error_reportf_err(err, "%s: Failed to make dirty bitmaps writable: ", bs->node_name);
        }
    }
    s->reopen_stored_bitmaps = false;
    s->reopen_to_rw = false;
}

static int qcow2_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    bdi->cluster_size = s->cluster_size;
    bdi->subcluster_size = s->subcluster_size;
    bdi->vm_state_offset = (int64_t)s->l1_vm_state_index << (s->cluster_bits + s->l2_bits);
    bdi->is_dirty = (s->incompatible_features & QCOW2_INCOMPAT_DIRTY) != 0;
    return 0;
}

typedef struct SpecificInfoCo {
    BlockDriverState *bs;
    Qcow2BitmapInfoList *bitmaps;
    Error **errp;
    bool ok;
} SpecificInfoCo;

static ImageInfoSpecific *qcow2_get_specific_info(BlockDriverState *bs, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    ImageInfoSpecificQCow2 *q = g_new0(ImageInfoSpecificQCow2, 1);
    q->refcount_bits = s->refcount_bits;
    q->compression_type = QCOW2_COMPRESSION_TYPE_ZLIB;
    if (s->qcow_version == 2) {
        q->compat = g_strdup("0.10");
    } else {
        q->compat = g_strdup("1.1");
        q->has_extended_l2 = true;
        q->extended_l2 = (s->incompatible_features & QCOW2_INCOMPAT_EXTL2) != 0;
        q->has_lazy_refcounts = true;
        q->lazy_refcounts = (s->compatible_features & QCOW2_COMPAT_LAZY_REFCOUNTS) != 0;
        q->has_corrupt = true;
        q->corrupt = (s->incompatible_features & QCOW2_INCOMPAT_CORRUPT) != 0;
        if (s->incompatible_features & QCOW2_INCOMPAT_DATA_FILE) {
            q->data_file = g_strdup(s->image_data_file ? s->image_data_file : "");
            q->has_data_file_raw = true;
            q->data_file_raw = (s->autoclear_features & QCOW2_AUTOCLEAR_DATA_FILE_RAW) != 0;
        }
        SpecificInfoCo c = {bs, nullptr, errp, false};
        bool done;
        bdrv_run_co_in(bs, [](void *opaque) {
            SpecificInfoCo *c = (SpecificInfoCo *)opaque;
            c->ok = qcow2_get_bitmap_info_list(c->bs, &c->bitmaps, c->errp);
        }, &c, &done);
        if (!c.ok) {
            yapi_free_ImageInfoSpecificQCow2(q);
            return nullptr;
        }
        if (c.bitmaps) {
            q->has_bitmaps = true;
            q->bitmaps = c.bitmaps;
        }
    }
    ImageInfoSpecific *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_QCOW2;
    spec->u.qcow2.data = q;
    return spec;
}

// Only the key slots of an encrypted image can be amended in place; this
// build opens no encrypted images, so there is never a volume to change.
static int qcow2_co_amend(BlockDriverState *bs, BlockdevAmendOptions *opts, bool force,
                          Error **errp)
{
    if (!opts->u.qcow2.encrypt) {
        return 0;
    }
    error_setg(errp, "image is not encrypted, can't amend");
    return -EOPNOTSUPP;
}

// Records a new backing file name and format in the header; the old ones
// stay when the header cannot be written.
static int qcow2_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                        const char *backing_fmt)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (backing_file && (s->autoclear_features & QCOW2_AUTOCLEAR_DATA_FILE_RAW)) {
        return -EINVAL;  // a raw data file is the whole disk: nothing lies below it
    }
    if (backing_file && (strlen(backing_file) > 1023 ||
                         strlen(backing_file) >= sizeof(bs->backing_file))) {
        return -EINVAL;
    }
    if (backing_fmt && strlen(backing_fmt) >= sizeof(bs->backing_format)) {
        return -EINVAL;
    }
    char old_file[sizeof(bs->backing_file)];
    char old_fmt[sizeof(bs->backing_format)];
    memcpy(old_file, bs->backing_file, sizeof(old_file));
    memcpy(old_fmt, bs->backing_format, sizeof(old_fmt));
    g_strlcpy(bs->backing_file, backing_file ? backing_file : "", sizeof(bs->backing_file));
    g_strlcpy(bs->backing_format, backing_fmt ? backing_fmt : "", sizeof(bs->backing_format));
    int ret = qcow2_update_header(bs);
    if (ret < 0) {
        memcpy(bs->backing_file, old_file, sizeof(old_file));
        memcpy(bs->backing_format, old_fmt, sizeof(old_fmt));
    }
    return ret;
}
// Options that change what the node presents.
static const char *const qcow2_strong_runtime_opts[] = {"encrypt.key-secret", nullptr};

static const BlockNodeDriver bdrv_qcow2 = {
    .format_name = "qcow2",
    .instance_size = sizeof(Qcow2State),
    .is_format = true,
    .supports_backing = true,
    .bdrv_probe = qcow2_probe,
    .strong_runtime_opts = qcow2_strong_runtime_opts,
    .bdrv_open = qcow2_open,
    .bdrv_close = qcow2_close,
    .bdrv_co_preadv = qcow2_co_preadv,
    .bdrv_co_pwritev = qcow2_co_pwritev,
    .bdrv_co_pwrite_zeroes = qcow2_co_pwrite_zeroes,
    .bdrv_co_pwritev_compressed = qcow2_co_pwritev_compressed,
    .bdrv_co_pdiscard = qcow2_co_pdiscard,
    .bdrv_co_flush_to_os = qcow2_co_flush_to_os,
    .bdrv_co_truncate = qcow2_co_truncate,
    .bdrv_co_getlength = qcow2_co_getlength,
    .bdrv_co_block_status = qcow2_co_block_status,
    .bdrv_co_check = qcow2_co_check,
    .bdrv_co_create = qcow2_co_create,
    .bdrv_get_info = qcow2_get_info,
    .bdrv_get_specific_info = qcow2_get_specific_info,
    .bdrv_amend_options = qcow2_amend_options,
    .bdrv_co_amend = qcow2_co_amend,
    .bdrv_measure = qcow2_measure,
    .bdrv_snapshot_create = qcow2_snapshot_create,
    .bdrv_snapshot_goto = qcow2_snapshot_goto,
    .bdrv_snapshot_delete = qcow2_snapshot_delete,
    .bdrv_snapshot_list = qcow2_snapshot_list,
    .bdrv_snapshot_load_tmp = qcow2_snapshot_load_tmp,
    .bdrv_co_save_vmstate = qcow2_co_save_vmstate,
    .bdrv_co_load_vmstate = qcow2_co_load_vmstate,
    .bdrv_supports_persistent_dirty_bitmap = qcow2_supports_persistent_dirty_bitmap,
    .bdrv_co_can_store_new_dirty_bitmap = qcow2_co_can_store_new_dirty_bitmap,
    .bdrv_co_remove_persistent_dirty_bitmap = qcow2_co_remove_persistent_dirty_bitmap,
    .bdrv_reopen_prepare = qcow2_reopen_prepare,
    .bdrv_reopen_commit = qcow2_reopen_commit,
    .bdrv_reopen_commit_post = qcow2_reopen_commit_post,
    .bdrv_file_replaced = qcow2_file_replaced,
    .bdrv_reopen_abort = qcow2_reopen_abort,
    .bdrv_join_options = qcow2_join_options,
    .mutable_opts = qcow2_mutable_opts,
    .bdrv_inactivate = qcow2_inactivate,
    .bdrv_invalidate_cache = qcow2_invalidate_cache,
    .bdrv_co_change_backing_file = qcow2_co_change_backing_file,
    .create_opts = &qcow2_create_opts,
    .bdrv_co_create_opts = qcow2_co_create_opts,
    .bdrv_make_empty = qcow2_make_empty,
};

void bdrv_qcow2_init(void)
{
    bdrv_register(&bdrv_qcow2);
}
