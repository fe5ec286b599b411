// qcow2 persistent dirty bitmaps: the bitmap directory the header's
// bitmaps extension points to, one table per bitmap naming its data
// clusters, and the "in use" protocol: a bitmap loaded for use is marked in
// use in the image at once and written back clean only when it is stored
// (close, reopen read-only), so an image left by a crash shows its bitmaps
// as stale.
//
// Order on disk: new tables, data and directories are written to newly
// allocated clusters, their references are on disk before the header names
// the new directory, and the old clusters are given back only after that.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include <string>
#include <vector>

#include "block/dirty-bitmap.h"
#include "block/drive.h"
#include "block/qcow2.h"
#include "util/error.h"
#include "util/memalign.h"
#include "yapi/yapi-types-block-core.h"

// Limits on what an image may describe. The directory cap equals 65535 * 1024 bytes, while an
// entry with a 1023-byte name takes 1048, so about 64034 such entries fill the directory before
// the count limit is reached. Both caps therefore have to be checked.
#define BME_MAX_BITMAPS 65535
#define BME_MAX_DIR_SIZE 0x3FFFC00
// Counted in entries, whereas the physical limit below is in bytes. With 64 KiB clusters the
// physical limit of 512 MiB already stops a table at 8192 entries.
#define BME_MAX_TABLE_SIZE 0x8000000
#define BME_MAX_PHYS_SIZE 0x20000000
#define BME_MIN_GRAN_BITS 9
#define BME_MAX_GRAN_BITS 31
#define BME_MAX_NAME_SIZE 1023

// Set in the image while a bitmap is loaded for use. An entry that still carries it when the image
// is opened is stale, and its data is not read.
#define BME_FLAG_IN_USE 1u
// Decides whether the bitmap is enabled when it is loaded; storing sets it from the enabled state
// at that moment.
#define BME_FLAG_AUTO 2u
#define BME_RESERVED_FLAGS (~(BME_FLAG_IN_USE | BME_FLAG_AUTO))

// A table entry has three parts: bit 0 is the all-ones flag, bits 9 to 55 hold the cluster offset,
// and the remaining bits are reserved and must be zero.
#define BME_TABLE_ENTRY_RESERVED_MASK UINT64_C(0xff000000000001fe)
#define BME_TABLE_ENTRY_OFFSET_MASK UINT64_C(0x00fffffffffffe00)
#define BME_TABLE_ENTRY_FLAG_ALL_ONES 1

#define BT_DIRTY_TRACKING 1

// These helpers convert between host order and the big-endian order of the image. The wider ones
// go through memcpy, so the pointer needs no particular alignment.
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t be32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return GUINT32_FROM_BE(v); }
static uint64_t be64(const uint8_t *p) { uint64_t v; memcpy(&v, p, 8); return GUINT64_FROM_BE(v); }
static void put16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
static void put32(uint8_t *p, uint32_t v) { v = GUINT32_TO_BE(v); memcpy(p, &v, 4); }
static void put64(uint8_t *p, uint64_t v) { v = GUINT64_TO_BE(v); memcpy(p, &v, 8); }

typedef struct Qcow2BitmapTable {
    uint64_t offset;
    uint32_t size;  // entries
} Qcow2BitmapTable;

// One directory entry in memory. A table with offset 0 and size 0 means no table has been written
// yet; check_dir_entry rejects that state, so such an entry cannot reach the directory.
typedef struct Qcow2Bitmap {
    Qcow2BitmapTable table;
    uint32_t flags;
    uint8_t granularity_bits;
    std::string name;
    BdrvDirtyBitmap *dirty_bitmap;  // while storing
} Qcow2Bitmap;

typedef std::vector<Qcow2Bitmap> Qcow2BitmapList;

// A directory entry is a 24-byte fixed part, the extra data and the name, padded to a multiple of
// 8. A 5-byte name gives 29 bytes, rounded up to 32.
static int64_t dir_entry_size(size_t name_size, uint32_t extra_data_size)
{
    return (int64_t)((24 + name_size + extra_data_size + 7) & ~(size_t)7);
}

static uint64_t div_round_up(uint64_t a, uint64_t b)
{
    // Adding the remainder test, rather than b - 1 before dividing, keeps a value of a near the
    // 64-bit limit from wrapping.
    return a / b + (a % b != 0);
}

// ---------------------------------------------------------------------------
// Checks

static int check_dir_entry(BlockDriverState *bs, const Qcow2Bitmap &bm, uint8_t type,
                           size_t name_size)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // Widened before multiplying, since a table size straight from the image can be any 32-bit
    // value. The result is the space taken by the data if every cluster were allocated.
    uint64_t phys = (uint64_t)bm.table.size * (uint64_t)s->cluster_size;
    // The offset must be non-zero and cluster aligned; the alignment mask relies on the cluster
    // size being a power of two. The granularity bounds checked here also keep the shift further
    // down within 64 bits.
    if (bm.table.size == 0 || bm.table.offset == 0 ||
        (bm.table.offset & (uint64_t)(s->cluster_size - 1)) ||
        bm.table.size > BME_MAX_TABLE_SIZE || bm.granularity_bits > BME_MAX_GRAN_BITS ||
        bm.granularity_bits < BME_MIN_GRAN_BITS || (bm.flags & BME_RESERVED_FLAGS) ||
        name_size > BME_MAX_NAME_SIZE || type != BT_DIRTY_TRACKING) {
        return -EINVAL;
    }
    int64_t len = bdrv_co_getlength(bs);
    if (len < 0) {
        return (int)len;
    }
    // Capping the size at 2^29 bytes means the next test shifts at most 2^32 bits by 31, giving
    // 2^63, which still fits. With one 64 KiB cluster and granularity bits 16 the bitmap reaches
    // 2^19 << 16 bytes, or 32 GiB of disk.
    if (phys > BME_MAX_PHYS_SIZE) {
        return -EINVAL;
    }
    // A stale bitmap may be short (the disk grew since it was stored).
    if (!(bm.flags & BME_FLAG_IN_USE) && ((phys * 8) << bm.granularity_bits) < (uint64_t)len) {
        return -EINVAL;
    }
    return 0;
}

// Validates one table entry already in host order. 0 stands for a cluster of clear bits, 1 for a
// cluster of set bits, and an aligned offset for stored data.
static int check_table_entry(uint64_t entry, int64_t cluster_size)
{
    if (entry & BME_TABLE_ENTRY_RESERVED_MASK) {
        return -EINVAL;
    }
    uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
    if (offset) {
        // The all-ones flag is valid only without an offset, so 0x50000 passes with 64 KiB
        // clusters and 0x50001 does not.
        if (entry & BME_TABLE_ENTRY_FLAG_ALL_ONES) {
            return -EINVAL;
        }
        if (offset & (uint64_t)(cluster_size - 1)) {
            return -EINVAL;
        }
    }
    return 0;
}

// The bytes the bitmap of a disk of len bytes takes serialised.
static uint64_t bitmap_bytes(uint64_t len, uint32_t granularity)
{
    // One bit per granule, then eight bits per byte, both rounded up. A 100 GiB disk at 64 KiB
    // granularity needs 1638400 bits, which is 204800 bytes.
    return div_round_up(div_round_up(len, granularity), 8);
}

// Tests whether a bitmap of this name and granularity could be stored for the current disk length.
// It runs both when a bitmap is about to become persistent and again at store time, because the
// length may have changed in between.
static int check_constraints_on_bitmap(BlockDriverState *bs, const char *name,
                                       uint32_t granularity, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int64_t len = bdrv_co_getlength(bs);
    if (len < 0) {
        error_setg_errno(errp, (int)-len, "Failed to get size of '%s'",
                         bdrv_get_device_or_node_name(bs));
        return (int)len;
    }
    if (granularity < 512) {
        error_setg(errp, "Granularity is under minimum (%llu bytes)", 512ULL);
        return -EINVAL;
    }
    // The directory cannot describe a bitmap without a single table entry.
    if (len == 0) {
        error_setg(errp, "A bitmap of an empty disk cannot be stored");
        return -EINVAL;
    }
    // The limit depends on the granularity: 512 MiB of bits covers 2 TiB of disk at 512 bytes per
    // bit, and 256 TiB at 64 KiB per bit. Hence the advice in the message.
    uint64_t bytes = bitmap_bytes((uint64_t)len, granularity);
    if (bytes > BME_MAX_PHYS_SIZE || bytes > (uint64_t)BME_MAX_TABLE_SIZE * s->cluster_size) {
        error_setg(errp, "Too much space will be occupied by the bitmap. Use larger granularity");
        return -EINVAL;
    }
    // The length is counted in bytes, without the terminator, which is also how the directory
    // records it.
    if (strlen(name) > BME_MAX_NAME_SIZE) {
        error_setg(errp, "Name length exceeds maximum (%u characters)", BME_MAX_NAME_SIZE);
        return -EINVAL;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Tables and the directory

static int bitmap_table_load(BlockDriverState *bs, const Qcow2BitmapTable &tb,
                             std::vector<uint64_t> *table)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // The size comes from the image, so the allocation is allowed to fail; g_malloc would end the
    // process instead.
    uint64_t *t = (uint64_t *)g_try_malloc((size_t)tb.size * 8);
    if (!t) {
        return -ENOMEM;
    }
    int ret = bdrv_co_pread(bs->file, (int64_t)tb.offset, (int64_t)tb.size * 8, t, BDRV_REQ_NONE);
    if (ret >= 0) {
        // Entries are converted in place and checked before anyone uses them. One bad entry fails
        // the whole table.
        for (uint32_t i = 0; i < tb.size; i++) {
            t[i] = GUINT64_FROM_BE(t[i]);
            if (check_table_entry(t[i], s->cluster_size) < 0) {
                ret = -EINVAL;
                break;
            }
        }
    }
    if (ret >= 0) {
        // The caller's vector is filled only once the read and all the checks have succeeded, so
        // on failure it keeps what it had.
        table->assign(t, t + tb.size);
    }
    g_free(t);
    return ret < 0 ? ret : 0;
}

// Reads the directory; errp may be null (the check counts, not reports).
static bool bitmap_list_load(BlockDriverState *bs, uint64_t offset, uint64_t size,
                             Qcow2BitmapList *list, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (size == 0) {
        error_setg(errp, "Requested bitmap directory size is zero");
        return false;
    }
    // The size comes from the header extension, so it is bounded before it is used for an
    // allocation and a read.
    if (size > BME_MAX_DIR_SIZE) {
        error_setg(errp, "Requested bitmap directory size is too big");
        return false;
    }
    uint8_t *dir = (uint8_t *)g_try_malloc(size);
    if (!dir) {
        error_setg(errp, "Failed to allocate space for bitmap directory");
        return false;
    }
    int ret = bdrv_co_pread(bs->file, (int64_t)offset, (int64_t)size, dir, BDRV_REQ_NONE);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to read bitmap directory");
        g_free(dir);
        return false;
    }
    // From here the result is all or nothing: the list starts empty, and any broken entry empties
    // it again at the end.
    list->clear();
    uint64_t p = 0;
    uint32_t n = 0;
    bool ok = true;
    while (p < size) {
        // The fixed 24 bytes must be present before the name and extra sizes inside them can be
        // read.
        if (size - p < 24) {
            error_setg(errp, "Broken bitmap directory");
            ok = false;
            break;
        }
        const uint8_t *e = dir + p;
        uint16_t name_size = be16(e + 18);
        uint32_t extra = be32(e + 20);
        // Both lengths come from the image. The sum is kept in 64 bits, so an extra size near 4
        // GiB cannot wrap to a small entry and slip past the next test.
        uint64_t esize = (uint64_t)dir_entry_size(name_size, extra);
        if (esize > size - p) {
            error_setg(errp, "Broken bitmap directory");
            ok = false;
            break;
        }
        // Counted before the entry is parsed further, so a directory holding more entries than the
        // header announces stops at the first surplus one.
        if (++n > s->nb_bitmaps) {
            error_setg(errp, "More bitmaps found than specified in header extension");
            ok = false;
            break;
        }
        // Extra data is refused rather than skipped: the list has nowhere to keep it, and
        // bitmap_list_store writes an extra size of zero, so it would be lost on the next rewrite.
        if (extra) {
            error_setg(errp, "Bitmap extra data is not supported");
            ok = false;
            break;
        }
        Qcow2Bitmap bm;
        bm.table.offset = be64(e);
        bm.table.size = be32(e + 8);
        bm.flags = be32(e + 12);
        bm.granularity_bits = e[17];
        // The name in the image has no terminator, so its length must be given. The message below
        // prints it with a precision for the same reason.
        bm.name.assign((const char *)e + 24, name_size);
        bm.dirty_bitmap = nullptr;
        if (check_dir_entry(bs, bm, e[16], name_size) < 0) {
            error_setg(errp, "Bitmap '%.*s' doesn't satisfy the constraints", (int)name_size,
                       (const char *)e + 24);
            ok = false;
            break;
        }
        list->push_back(std::move(bm));
        p += esize;
    }
    // Together with the test inside the loop this makes the entry count equal to nb_bitmaps, on
    // which update_ext_header_and_dir_in_place relies.
    if (ok && n < s->nb_bitmaps) {
        error_setg(errp, "Less bitmaps found than specified in header extension");
        ok = false;
    }
    if (ok && p != size) {
        error_setg(errp, "Broken bitmap directory");
        ok = false;
    }
    g_free(dir);
    if (!ok) {
        list->clear();
    }
    return ok;
}

// Serialises the list and writes it either to new clusters or over the existing directory. For a
// new directory, offset and size are outputs set only on success; in place they are inputs and
// stay unchanged.
static int bitmap_list_store(BlockDriverState *bs, const Qcow2BitmapList &list, uint64_t *offset,
                             uint64_t *size, bool in_place)
{
    uint64_t dir_size = 0;
    for (const Qcow2Bitmap &bm : list) {
        dir_size += (uint64_t)dir_entry_size(bm.name.size(), 0);
    }
    if (dir_size == 0 || dir_size > BME_MAX_DIR_SIZE) {
        return -EINVAL;
    }
    // In-place writing is for flag changes, which leave the size alone. A different total means
    // names or entries changed, and the directory needs new clusters.
    if (in_place && (*size != dir_size || *offset == 0)) {
        return -EINVAL;
    }
    // Zeroed memory, so the padding after each name goes to the image as zeros.
    uint8_t *dir = (uint8_t *)g_try_malloc0(dir_size);
    if (!dir) {
        return -ENOMEM;
    }
    uint64_t p = 0;
    int ret = 0;
    for (const Qcow2Bitmap &bm : list) {
        uint8_t *e = dir + p;
        put64(e, bm.table.offset);
        put32(e + 8, bm.table.size);
        put32(e + 12, bm.flags);
        e[16] = BT_DIRTY_TRACKING;
        e[17] = bm.granularity_bits;
        put16(e + 18, (uint16_t)bm.name.size());
        put32(e + 20, 0);
        memcpy(e + 24, bm.name.data(), bm.name.size());
        // The same check the loader applies, so a directory that could not be read back is not
        // written. It fails for an entry still without a table, which is why store_bitmap has to
        // run first.
        if (check_dir_entry(bs, bm, BT_DIRTY_TRACKING, bm.name.size()) < 0) {
            ret = -EINVAL;
            break;
        }
        p += (uint64_t)dir_entry_size(bm.name.size(), 0);
    }
    int64_t dir_offset = in_place ? (int64_t)*offset : 0;
    if (ret >= 0 && !in_place) {
        dir_offset = qcow2_alloc_clusters(bs, (int64_t)dir_size);
        if (dir_offset < 0) {
            ret = (int)dir_offset;
        }
    }
    if (ret >= 0) {
        // In place, the target is the live bitmap directory, so that one kind of overlap must be
        // exempted. Freshly allocated clusters get no exemption.
        ret = qcow2_pre_write_overlap_check(bs, in_place ? QCOW2_OL_BITMAP_DIRECTORY : 0,
                                            dir_offset, (int64_t)dir_size);
    }
    if (ret >= 0) {
        ret = bdrv_co_pwrite(bs->file, dir_offset, (int64_t)dir_size, dir, BDRV_REQ_NONE);
    }
    g_free(dir);
    if (ret < 0) {
        // The offset is positive here only when the allocation succeeded. An in-place directory is
        // still the one the header names and must not be freed.
        if (!in_place && dir_offset > 0) {
            qcow2_free_clusters(bs, dir_offset, (int64_t)dir_size);
        }
        return ret;
    }
    if (!in_place) {
        *offset = (uint64_t)dir_offset;
        *size = dir_size;
    }
    return 0;
}

// Writes the header, then makes sure it is on disk.
static int write_header(BlockDriverState *bs)
{
    int ret = qcow2_update_header(bs);
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    return ret;
}

// Switches the image to a new directory: write it to fresh clusters, sync, rewrite the header, and
// only then free the old one. An empty list writes no directory and clears the autoclear bit. The
// tables named in the list must already be written; their cleanup on failure stays with the
// caller.
static int update_ext_header_and_dir(BlockDriverState *bs, const Qcow2BitmapList &list)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // Header fields are generated from this state, so the old values are kept to restore them if
    // the header cannot be written.
    uint32_t old_nb = s->nb_bitmaps;
    uint64_t old_offset = s->bitmap_directory_offset, old_size = s->bitmap_directory_size;
    uint64_t old_autoclear = s->autoclear_features;
    uint64_t new_offset = 0, new_size = 0;
    int ret;
    if (!list.empty()) {
        if (list.size() > BME_MAX_BITMAPS) {
            return -EINVAL;
        }
        ret = bitmap_list_store(bs, list, &new_offset, &new_size, false);
        if (ret < 0) {
            return ret;
        }
        // The references of every new cluster reach the disk before the
        // header names them.
        ret = qcow2_sync_barrier(bs, &s->refcounts_unsynced);
        if (ret < 0) {
            goto fail;
        }
        // Set together with the new directory fields, so one header write publishes both.
        s->autoclear_features |= QCOW2_AUTOCLEAR_BITMAPS;
    } else {
        s->autoclear_features &= ~(uint64_t)QCOW2_AUTOCLEAR_BITMAPS;
    }
    s->nb_bitmaps = (uint32_t)list.size();
    s->bitmap_directory_offset = new_offset;
    s->bitmap_directory_size = new_size;
    // The three fields above must be set before this call, as the header is built from them. With
    // an empty list, offset and size are both zero.
    ret = write_header(bs);
    if (ret < 0) {
        goto fail;
    }
    // The old directory may go now that a flushed header no longer names it. A size of zero means
    // there was none.
    if (old_size) {
        qcow2_free_clusters(bs, (int64_t)old_offset, (int64_t)old_size);
    }
    return 0;

fail:
    // A non-zero size shows that bitmap_list_store succeeded and its clusters belong to this
    // function. With an empty list there is nothing to give back.
    if (new_size) {
        qcow2_free_clusters(bs, (int64_t)new_offset, (int64_t)new_size);
    }
    s->nb_bitmaps = old_nb;
    s->bitmap_directory_offset = old_offset;
    s->bitmap_directory_size = old_size;
    s->autoclear_features = old_autoclear;
    return ret;
}

// Only the flags changed. The autoclear bit is off while the directory is
// rewritten, so a crash in between drops the bitmaps instead of trusting a
// half-written directory.
static int update_ext_header_and_dir_in_place(BlockDriverState *bs, const Qcow2BitmapList &list)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // The existing directory must be valid and hold the same number of entries as the list, since
    // its space is reused.
    if (!(s->autoclear_features & QCOW2_AUTOCLEAR_BITMAPS) || list.empty() ||
        list.size() != s->nb_bitmaps) {
        return -EINVAL;
    }
    s->autoclear_features &= ~(uint64_t)QCOW2_AUTOCLEAR_BITMAPS;
    // This write is flushed before the directory is touched. If it or a later step fails, the bit
    // stays cleared in memory too, so the directory does not count as valid.
    int ret = write_header(bs);
    if (ret < 0) {
        return ret;
    }
    ret = bitmap_list_store(bs, list, &s->bitmap_directory_offset, &s->bitmap_directory_size,
                            true);
    if (ret < 0) {
        return ret;
    }
    // The bit is still off in this write. Its flush brings the rewritten directory to disk before
    // the next header declares it valid again.
    ret = write_header(bs);
    if (ret < 0) {
        return ret;
    }
    s->autoclear_features |= QCOW2_AUTOCLEAR_BITMAPS;
    return write_header(bs);
}

// Frees the data clusters of a table, then the table itself, and clears the reference so it is not
// freed twice. If the table cannot be loaded, nothing is freed and the reference is left as it
// was. Call it only when the header on disk no longer leads to this table.
static void free_bitmap_clusters(BlockDriverState *bs, Qcow2BitmapTable *tb)
{
    std::vector<uint64_t> table;
    if (bitmap_table_load(bs, *tb, &table) < 0) {
        return;
    }
    Qcow2State *s = (Qcow2State *)bs->opaque;
    for (uint64_t e : table) {
        uint64_t off = e & BME_TABLE_ENTRY_OFFSET_MASK;
        // Entries for all-clear and all-ones clusters have no offset and own no cluster.
        if (off) {
            qcow2_free_clusters(bs, (int64_t)off, s->cluster_size);
        }
    }
    qcow2_free_clusters(bs, (int64_t)tb->offset, (int64_t)tb->size * 8);
    tb->offset = 0;
    tb->size = 0;
}

// The result points into the vector, so it is valid only until the list grows or an entry is
// erased.
static Qcow2Bitmap *find_bitmap_by_name(Qcow2BitmapList &list, const char *name)
{
    for (Qcow2Bitmap &bm : list) {
        if (bm.name == name) {
            return &bm;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Loading

static int load_bitmap_data(BlockDriverState *bs, const std::vector<uint64_t> &table,
                            BdrvDirtyBitmap *bitmap)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t bm_size = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    // The table must have exactly as many entries as the bitmap needs at the current disk length.
    // For example, 204800 serialised bytes in 64 KiB clusters need 4 entries, and a table of 3 or
    // 5 is rejected.
    uint64_t needed = div_round_up(bdrv_dirty_bitmap_serialization_size(bitmap, 0, bm_size),
                                   (uint64_t)s->cluster_size);
    if (needed != table.size() || needed > BME_MAX_TABLE_SIZE) {
        return -EINVAL;
    }
    // How many bytes of disk one cluster of serialised bits describes; it is the step by which the
    // loop advances.
    uint64_t cover = bdrv_dirty_bitmap_serialization_coverage((int)s->cluster_size, bitmap);
    uint8_t *buf = (uint8_t *)g_malloc(s->cluster_size);
    int ret = 0;
    for (uint64_t i = 0, offset = 0; i < table.size() && offset < bm_size; i++, offset += cover) {
        // The last piece may be shorter. With 100 GiB and 32 GiB per cluster, the fourth piece
        // starts at 96 GiB and covers the remaining 4 GiB.
        uint64_t count = MIN(bm_size - offset, cover);
        uint64_t host = table[i] & BME_TABLE_ENTRY_OFFSET_MASK;
        // An entry of zero takes neither branch: the bitmap was just created and its bits for that
        // range are left as they are.
        if (host) {
            ret = bdrv_co_pread(bs->file, (int64_t)host, s->cluster_size, buf, BDRV_REQ_NONE);
            if (ret < 0) {
                break;
            }
            bdrv_dirty_bitmap_deserialize_part(bitmap, buf, (int64_t)offset, (int64_t)count);
        } else if (table[i] & BME_TABLE_ENTRY_FLAG_ALL_ONES) {
            bdrv_dirty_bitmap_deserialize_ones(bitmap, (int64_t)offset, (int64_t)count);
        }
    }
    g_free(buf);
    return ret < 0 ? ret : 0;
}

// Creates the bitmap in memory and fills it from the image. The caller gets either a registered
// bitmap it may have to release, or null with nothing left behind. A stale entry gives an empty
// bitmap, which qcow2_load_dirty_bitmaps then marks inconsistent.
static BdrvDirtyBitmap *load_bitmap(BlockDriverState *bs, const Qcow2Bitmap &bm, Error **errp)
{
    // The shift is defined because check_dir_entry limits the bits to 9 to 31.
    uint32_t granularity = UINT32_C(1) << bm.granularity_bits;
    int64_t len = bdrv_co_getlength(bs);
    if (len < 0) {
        error_setg_errno(errp, (int)-len, "Could not read bitmap '%s' from image",
                         bm.name.c_str());
        return nullptr;
    }
    // Never more than a bitmap that could be stored: a stale entry of a
    // damaged image must not make us allocate without bound.
    if (bitmap_bytes((uint64_t)len, granularity) > BME_MAX_PHYS_SIZE) {
        error_setg(errp, "Bitmap '%s' is too big", bm.name.c_str());
        return nullptr;
    }
    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs, granularity, bm.name.c_str(), errp);
    if (!bitmap) {
        return nullptr;
    }
    if (bm.flags & BME_FLAG_IN_USE) {
        // Stale: its data is not read.
        return bitmap;
    }
    std::vector<uint64_t> table;
    int ret = bitmap_table_load(bs, bm.table, &table);
    if (ret < 0) {
        error_setg_errno(errp, -ret,
                         "Could not read bitmap_table table from image for bitmap '%s'",
                         bm.name.c_str());
        bdrv_release_dirty_bitmap(bitmap);
        return nullptr;
    }
    ret = load_bitmap_data(bs, table, bitmap);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read bitmap '%s' from image", bm.name.c_str());
        bdrv_release_dirty_bitmap(bitmap);
        return nullptr;
    }
    return bitmap;
}

// Loads the bitmaps in the directory that are not yet in memory and marks them in use in the
// image, provided the node is writable. header_updated turns true only if that marking reached the
// image. On failure the bitmaps created by this call are released again.
bool qcow2_load_dirty_bitmaps(BlockDriverState *bs, bool *header_updated, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    *header_updated = false;
    if (s->nb_bitmaps == 0) {
        return true;
    }
    Qcow2BitmapList list;
    if (!bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, &list,
                          errp)) {
        return false;
    }
    // Tracks what this call created, so that neither the cleanup nor the read-only marking touches
    // bitmaps that existed before.
    std::vector<BdrvDirtyBitmap *> created;
    bool needs_update = false;
    bool ok = true;
    for (Qcow2Bitmap &bm : list) {
        if (BdrvDirtyBitmap *have = bdrv_find_dirty_bitmap(bs, bm.name.c_str())) {
            // Read again after another process had the image (migration):
            // the bitmap in memory is newer and the image marks it in use.
            if (!(bm.flags & BME_FLAG_IN_USE) && bdrv_dirty_bitmap_get_persistence(have)) {
                bm.flags |= BME_FLAG_IN_USE;
                needs_update = true;
            }
            continue;
        }
        BdrvDirtyBitmap *bitmap = load_bitmap(bs, bm, errp);
        if (!bitmap) {
            ok = false;
            break;
        }
        created.push_back(bitmap);
        bdrv_dirty_bitmap_set_persistence(bitmap, true);
        // The entry was already in use when read, so its contents were not loaded. The bitmap is
        // kept as inconsistent, and storing later skips it and leaves its entry alone.
        if (bm.flags & BME_FLAG_IN_USE) {
            bdrv_dirty_bitmap_set_inconsistent(bitmap);
        } else {
            // Changes only the list for now. One directory update after the loop marks all the
            // loaded bitmaps at once; on a read-only node the flag is not written.
            bm.flags |= BME_FLAG_IN_USE;
            needs_update = true;
        }
        if (!(bm.flags & BME_FLAG_AUTO)) {
            bdrv_disable_dirty_bitmap(bitmap);
        }
    }
    // The marking has to be on disk before the bitmaps can go out of date. If it fails, the load
    // fails, since a crash would otherwise leave old bits that look current.
    if (ok && needs_update && !bs->read_only) {
        int ret = update_ext_header_and_dir_in_place(bs, list);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Can't update bitmap directory");
            ok = false;
        } else {
            *header_updated = true;
        }
    }
    // The image still shows these as clean, so their contents must not change until
    // qcow2_reopen_bitmaps_rw has marked them in use.
    if (ok && bs->read_only) {
        for (BdrvDirtyBitmap *b : created) {
            bdrv_dirty_bitmap_set_readonly(b, true);
        }
    }
    if (!ok) {
        for (BdrvDirtyBitmap *b : created) {
            bdrv_release_dirty_bitmap(b);
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Storing

// Writes the bitmap's data clusters and table; the entry gets the table.
static int store_bitmap(BlockDriverState *bs, Qcow2Bitmap *bm, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    BdrvDirtyBitmap *bitmap = bm->dirty_bitmap;
    const char *name = bm->name.c_str();
    uint64_t bm_size = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    // One table entry for each cluster of serialised bits, whether or not that cluster will be
    // allocated.
    uint64_t tb_size = div_round_up(bdrv_dirty_bitmap_serialization_size(bitmap, 0, bm_size),
                                    (uint64_t)s->cluster_size);
    if (tb_size > BME_MAX_TABLE_SIZE || tb_size * s->cluster_size > BME_MAX_PHYS_SIZE) {
        error_setg(errp, "Bitmap '%s' is too big", name);
        return -EINVAL;
    }
    // g_try_new0 returns null for a count of zero, which would be mistaken for running out of
    // memory, so at least one entry is requested.
    uint64_t *tb = g_try_new0(uint64_t, MAX(tb_size, (uint64_t)1));
    if (!tb) {
        error_setg(errp, "No memory");
        return -ENOMEM;
    }
    uint8_t *buf = (uint8_t *)g_malloc(s->cluster_size);
    uint64_t cover = bdrv_dirty_bitmap_serialization_coverage((int)s->cluster_size, bitmap);
    int64_t tb_offset = 0;
    int ret = 0;
    uint64_t offset = 0;
    // Jumps from one dirty position to the next and writes the cluster that covers it. Ranges
    // without dirty bits keep a zero entry and take no data cluster.
    while (offset < bm_size) {
        int64_t dirty = bdrv_dirty_bitmap_next_dirty(bitmap, (int64_t)offset,
                                                     (int64_t)(bm_size - offset));
        if (dirty < 0) {
            break;
        }
        // Rounds down to the piece that holds the dirty position. At 32 GiB per cluster, a hit at
        // 70 GiB gives index 2 and the range from 64 to 96 GiB.
        uint64_t idx = (uint64_t)dirty / cover;
        uint64_t start = idx * cover, end = MIN(bm_size, start + cover);
        int64_t off = qcow2_alloc_clusters(bs, s->cluster_size);
        if (off < 0) {
            ret = (int)off;
            error_setg_errno(errp, -ret, "Failed to allocate clusters for bitmap '%s'", name);
            goto fail;
        }
        // Recorded before the write, so the failure path frees this cluster as well.
        tb[idx] = (uint64_t)off;
        // The buffer is reused and the last piece may not fill it. Without clearing, bits of an
        // earlier piece would be written behind it.
        memset(buf, 0, s->cluster_size);
        bdrv_dirty_bitmap_serialize_part(bitmap, buf, (int64_t)start, (int64_t)(end - start));
        ret = qcow2_pre_write_overlap_check(bs, 0, off, s->cluster_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Qcow2 overlap check failed");
            goto fail;
        }
        ret = bdrv_co_pwrite(bs->file, off, s->cluster_size, buf, BDRV_REQ_NONE);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write bitmap '%s' to file", name);
            goto fail;
        }
        // Continues after the whole piece, so no table index is allocated twice.
        offset = end;
    }
    tb_offset = qcow2_alloc_clusters(bs, (int64_t)tb_size * 8);
    if (tb_offset < 0) {
        ret = (int)tb_offset;
        tb_offset = 0;
        error_setg_errno(errp, -ret, "Failed to allocate clusters for bitmap '%s'", name);
        goto fail;
    }
    ret = qcow2_pre_write_overlap_check(bs, 0, tb_offset, (int64_t)tb_size * 8);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Qcow2 overlap check failed");
        goto fail;
    }
    // The table is swapped in place for the write and swapped back right after it, before the
    // result is tested, because the failure path reads cluster offsets from it in host order.
    for (uint64_t i = 0; i < tb_size; i++) {
        tb[i] = GUINT64_TO_BE(tb[i]);
    }
    ret = bdrv_co_pwrite(bs->file, tb_offset, (int64_t)tb_size * 8, tb, BDRV_REQ_NONE);
    for (uint64_t i = 0; i < tb_size; i++) {
        tb[i] = GUINT64_FROM_BE(tb[i]);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write bitmap '%s' to file", name);
        goto fail;
    }
    g_free(buf);
    g_free(tb);
    // The entry is set only on success. A caller that sees a zero offset knows there is nothing of
    // this bitmap left to free.
    bm->table.offset = (uint64_t)tb_offset;
    bm->table.size = (uint32_t)tb_size;
    return 0;

fail:
    // Undoes everything allocated here. No directory names these clusters yet, so they can be
    // freed directly.
    for (uint64_t i = 0; i < tb_size; i++) {
        if (tb[i] & BME_TABLE_ENTRY_OFFSET_MASK) {
            qcow2_free_clusters(bs, (int64_t)(tb[i] & BME_TABLE_ENTRY_OFFSET_MASK),
                                s->cluster_size);
        }
    }
    if (tb_offset > 0) {
        qcow2_free_clusters(bs, tb_offset, (int64_t)tb_size * 8);
    }
    g_free(buf);
    g_free(tb);
    return ret;
}

// Writes the persistent bitmaps back as clean. It first matches bitmaps in memory with directory
// entries, then stores data and tables, then switches the header to a new directory, and finally
// frees the replaced tables. Inconsistent bitmaps are skipped and their entries carried over. With
// release_stored, the matched bitmaps are also dropped from memory.
bool qcow2_store_persistent_dirty_bitmaps(BlockDriverState *bs, bool release_stored,
                                          Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    Qcow2BitmapList list;
    if (s->nb_bitmaps &&
        !bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, &list,
                          errp)) {
        return false;
    }
    // Tables being replaced. The directory on disk still refers to them, so they are freed only
    // after the header has moved on.
    std::vector<Qcow2BitmapTable> drop_tables;
    // Entries that now point to a bitmap of ours; new ones get tables below.
    std::vector<size_t> pointed;
    bool need_write = false;
    uint64_t dir_size = 0;
    // Starts with the entries already present; each new bitmap adds its own, so the directory
    // limit is tested before any data is written.
    for (const Qcow2Bitmap &bm : list) {
        dir_size += (uint64_t)dir_entry_size(bm.name.size(), 0);
    }
    for (BdrvDirtyBitmap *b = bdrv_dirty_bitmap_next(bs, nullptr); b;
         b = bdrv_dirty_bitmap_next(bs, b)) {
        if (!bdrv_dirty_bitmap_get_persistence(b) || bdrv_dirty_bitmap_inconsistent(b)) {
            continue;
        }
        const char *name = bdrv_dirty_bitmap_name(b);
        // A read-only bitmap has nothing new to write. It is attached to its entry just so that
        // release_stored can release it.
        if (bdrv_dirty_bitmap_readonly(b)) {
            Qcow2Bitmap *bm = find_bitmap_by_name(list, name);
            if (bm) {
                bm->dirty_bitmap = b;
            }
            continue;
        }
        need_write = true;
        uint32_t granularity = bdrv_dirty_bitmap_granularity(b);
        // Collected separately so that the bitmap's name can be put in front of the reason.
        Error *local_err = nullptr;
        if (check_constraints_on_bitmap(bs, name, granularity, &local_err) < 0) {
            error_propagate_prepend(errp, local_err, "Bitmap '%s' doesn't satisfy the constraints: ",
                                    name);
            goto fail;
        }
        Qcow2Bitmap *bm = find_bitmap_by_name(list, name);
        if (!bm) {
            if (list.size() >= BME_MAX_BITMAPS) {
                error_setg(errp, "Too many persistent bitmaps");
                goto fail;
            }
            dir_size += (uint64_t)dir_entry_size(strlen(name), 0);
            if (dir_size > BME_MAX_DIR_SIZE) {
                error_setg(errp, "Bitmap directory is too large");
                goto fail;
            }
            Qcow2Bitmap nb;
            nb.table.offset = 0;
            nb.table.size = 0;
            nb.flags = 0;
            nb.granularity_bits = 0;
            nb.name = name;
            nb.dirty_bitmap = nullptr;
            list.push_back(std::move(nb));
            // The pointer is taken after the push, which may have moved the vector's storage. The
            // entry gets its real flags and granularity below.
            bm = &list.back();
        } else {
            // A writable bitmap that came from the image has its entry marked in use. An unmarked
            // entry of the same name is a different, valid bitmap and must not be overwritten.
            if (!(bm->flags & BME_FLAG_IN_USE)) {
                error_setg(errp, "Bitmap '%s' already exists in the image", name);
                goto fail;
            }
            drop_tables.push_back(bm->table);
            // Cleared so that, if a later step fails, the cleanup does not free the old table,
            // which the image still uses.
            bm->table.offset = 0;
            bm->table.size = 0;
        }
        // Building the flags afresh leaves out the in-use bit, and that is what turns the entry
        // clean once the new directory is in place.
        bm->flags = bdrv_dirty_bitmap_enabled(b) ? BME_FLAG_AUTO : 0;
        // The position of the single set bit gives the exponent: 65536 becomes 16.
        bm->granularity_bits = (uint8_t)__builtin_ctz(granularity);
        bm->dirty_bitmap = b;
    }
    if (need_write) {
        if (bs->read_only) {
            error_setg(errp, "No write access");
            goto fail;
        }
        // All data and tables go to new clusters first. Until the header changes, the image still
        // shows the old entries as in use.
        for (Qcow2Bitmap &bm : list) {
            if (bm.dirty_bitmap && !bdrv_dirty_bitmap_readonly(bm.dirty_bitmap)) {
                if (store_bitmap(bs, &bm, errp) < 0) {
                    goto fail;
                }
            }
        }
        int ret = update_ext_header_and_dir(bs, list);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update bitmap extension");
            goto fail;
        }
        for (Qcow2BitmapTable &tb : drop_tables) {
            free_bitmap_clusters(bs, &tb);
        }
    }
    // Also reached when nothing had to be written, in which case it releases the matched read-only
    // bitmaps. Inconsistent ones were not matched and remain.
    if (release_stored) {
        for (Qcow2Bitmap &bm : list) {
            if (bm.dirty_bitmap) {
                bdrv_release_dirty_bitmap(bm.dirty_bitmap);
            }
        }
    }
    return true;

fail:
    for (Qcow2Bitmap &bm : list) {
        // Frees the tables this call had finished. Entries without a bitmap and read-only ones
        // still own the clusters named on disk, and store_bitmap has already cleaned up after a
        // bitmap it could not write.
        if (bm.dirty_bitmap && !bdrv_dirty_bitmap_readonly(bm.dirty_bitmap) && bm.table.offset) {
            free_bitmap_clusters(bs, &bm.table);
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Reopening

int qcow2_reopen_bitmaps_ro(BlockDriverState *bs, Error **errp)
{
    // The bitmaps stay in memory, since the node goes on using them. If storing fails, none of
    // them is turned read-only here.
    if (!qcow2_store_persistent_dirty_bitmaps(bs, false, errp)) {
        return -EINVAL;
    }
    for (BdrvDirtyBitmap *b = bdrv_dirty_bitmap_next(bs, nullptr); b;
         b = bdrv_dirty_bitmap_next(bs, b)) {
        // With the image now showing clean entries, a change in memory would make them untrue. The
        // read-only mark prevents that and also makes a later store skip them.
        if (bdrv_dirty_bitmap_get_persistence(b)) {
            bdrv_dirty_bitmap_set_readonly(b, true);
        }
    }
    return 0;
}

// The reverse step: marks the clean entries in use on disk, and only then lets the bitmaps in
// memory change. All entries are checked against memory first, so a mismatch returns before the
// image or any bitmap is altered.
int qcow2_reopen_bitmaps_rw(BlockDriverState *bs, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    Qcow2BitmapList list;
    if (!bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, &list,
                          errp)) {
        return -EINVAL;
    }
    std::vector<BdrvDirtyBitmap *> ro;
    bool needs_update = false;
    for (Qcow2Bitmap &bm : list) {
        BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(bs, bm.name.c_str());
        if (!b) {
            error_setg(errp, "Unexpected bitmap '%s' in image '%s'", bm.name.c_str(),
                       bs->filename);
            return -EINVAL;
        }
        // A clean entry matches only a bitmap that is read-only and consistent in memory; anything
        // else means the two have drifted apart.
        if (!(bm.flags & BME_FLAG_IN_USE)) {
            if (!bdrv_dirty_bitmap_readonly(b)) {
                error_setg(errp, "Corruption: bitmap '%s' is not marked IN_USE in the image '%s' "
                                 "and not marked readonly in RAM",
                           bm.name.c_str(), bs->filename);
                return -EINVAL;
            }
            if (bdrv_dirty_bitmap_inconsistent(b)) {
                error_setg(errp, "Corruption: bitmap '%s' is inconsistent but is not marked "
                                 "IN_USE in the image '%s'",
                           bm.name.c_str(), bs->filename);
                return -EINVAL;
            }
            bm.flags |= BME_FLAG_IN_USE;
            needs_update = true;
        } else if (bdrv_dirty_bitmap_readonly(b) && !bdrv_dirty_bitmap_inconsistent(b)) {
            error_setg(errp, "Corruption: bitmap '%s' is marked IN_USE in the image '%s' but it "
                             "is readonly and consistent in RAM",
                       bm.name.c_str(), bs->filename);
            return -EINVAL;
        }
        if (bdrv_dirty_bitmap_readonly(b)) {
            ro.push_back(b);
        }
    }
    if (needs_update) {
        // Writing the directory goes to the file child, so both that node and the permission held
        // on it must allow writes.
        if (bs->file->bs->read_only || !(bs->file->perm & BLK_PERM_WRITE)) {
            error_setg(errp, "Failed to reopen bitmaps rw: no write access the protocol file");
            return -EINVAL;
        }
        int ret = update_ext_header_and_dir_in_place(bs, list);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Cannot update bitmap directory");
            return ret;
        }
    }
    // Done last, so a failed directory update leaves the bitmaps read-only and the image's view of
    // them intact.
    for (BdrvDirtyBitmap *b : ro) {
        bdrv_dirty_bitmap_set_readonly(b, false);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Driver operations

bool qcow2_supports_persistent_dirty_bitmap(BlockDriverState *bs)
{
    return ((Qcow2State *)bs->opaque)->qcow_version >= 3;
}

// Tells in advance whether one more persistent bitmap would fit, without writing anything. A name
// already in use by any bitmap on the node is refused, persistent or not.
bool qcow2_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                         uint32_t granularity, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (bdrv_find_dirty_bitmap(bs, name)) {
        error_setg(errp, "Bitmap already exists: %s", name);
        return false;
    }
    Error *local_err = nullptr;
    if (s->qcow_version < 3) {
        error_setg(&local_err, "Cannot store dirty bitmaps in qcow2 v2 files");
    } else if (check_constraints_on_bitmap(bs, name, granularity, &local_err) == 0) {
        // Counting starts with the new bitmap itself and adds the persistent ones in memory, so
        // the totals describe the directory as it would be stored.
        uint64_t nb = 1;
        uint64_t dir = (uint64_t)dir_entry_size(strlen(name), 0);
        for (BdrvDirtyBitmap *b = bdrv_dirty_bitmap_next(bs, nullptr); b;
             b = bdrv_dirty_bitmap_next(bs, b)) {
            if (bdrv_dirty_bitmap_get_persistence(b)) {
                nb++;
                dir += (uint64_t)dir_entry_size(strlen(bdrv_dirty_bitmap_name(b)), 0);
            }
        }
        if (nb > BME_MAX_BITMAPS) {
            error_setg(&local_err, "Maximum number of persistent bitmaps is already reached");
        } else if (dir > BME_MAX_DIR_SIZE) {
            error_setg(&local_err, "Not enough space in the bitmap directory");
        }
    }
    if (local_err) {
        error_propagate_prepend(errp, local_err, "Can't make bitmap '%s' persistent in '%s': ",
                                name, bdrv_get_device_or_node_name(bs));
        return false;
    }
    return true;
}

// Removes one entry from the image, writing a new directory without it. The bitmap in memory is
// not touched. A name that is not found is no error: the result is 0 and the image stays
// unchanged.
int qcow2_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    // Held from reading the directory until its replacement and the freeing of the clusters, so
    // that another holder of the lock cannot change the directory in between.
    yavo_co_mutex_lock(&s->lock);
    Qcow2BitmapList list;
    int ret = 0;
    if (!bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, &list,
                          errp)) {
        ret = -EIO;
    } else {
        for (size_t i = 0; i < list.size(); i++) {
            if (list[i].name != name) {
                continue;
            }
            // Copied out because erasing the entry destroys it, while its clusters can be freed
            // only after the header names the shorter directory.
            Qcow2BitmapTable tb = list[i].table;
            list.erase(list.begin() + (ptrdiff_t)i);
            ret = update_ext_header_and_dir(bs, list);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Failed to update bitmap extension");
            } else {
                free_bitmap_clusters(bs, &tb);
            }
            break;
        }
    }
    yavo_co_mutex_unlock(&s->lock);
    return ret;
}

// Allows a resize only when every bitmap in the image is also in memory and passes the check for
// normal use. An entry that exists only on disk could not be adapted to the new length.
int qcow2_truncate_bitmaps_check(BlockDriverState *bs, Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    Qcow2BitmapList list;
    if (!bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, &list,
                          errp)) {
        return -EINVAL;
    }
    for (const Qcow2Bitmap &bm : list) {
        BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(bs, bm.name.c_str());
        if (!b) {
            error_setg(errp, "Cannot resize qcow2 with persistent bitmaps that were not loaded "
                             "into memory");
            return -ENOTSUP;
        }
        if (bdrv_dirty_bitmap_check(b, BDRV_BITMAP_DEFAULT, errp) < 0) {
            return -ENOTSUP;
        }
    }
    return 0;
}

// Reports to inc each range the bitmaps occupy: the directory, then for each entry its table and
// data clusters. A negative result from inc ends the walk and is returned.
int qcow2_check_bitmaps_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                  int (*inc)(void *opaque, int64_t offset, int64_t size),
                                  void *opaque)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    int ret = inc(opaque, (int64_t)s->bitmap_directory_offset, (int64_t)s->bitmap_directory_size);
    if (ret < 0) {
        return ret;
    }
    Qcow2BitmapList list;
    if (!bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, &list,
                          nullptr)) {
        // An unreadable directory hides which tables exist, so it counts as a corruption and the
        // walk ends.
        res->corruptions++;
        return -EINVAL;
    }
    for (const Qcow2Bitmap &bm : list) {
        ret = inc(opaque, (int64_t)bm.table.offset, (int64_t)bm.table.size * 8);
        if (ret < 0) {
            return ret;
        }
        std::vector<uint64_t> table;
        // Entries are checked one by one below, so read them unchecked.
        uint64_t *t = (uint64_t *)g_try_malloc((size_t)bm.table.size * 8);
        if (!t || bdrv_co_pread(bs->file, (int64_t)bm.table.offset, (int64_t)bm.table.size * 8, t,
                                BDRV_REQ_NONE) < 0) {
            g_free(t);
            res->corruptions++;
            break;
        }
        for (uint32_t i = 0; i < bm.table.size; i++) {
            uint64_t e = GUINT64_FROM_BE(t[i]);
            // A bad entry is counted and passed over, so one damaged entry does not keep the
            // clusters after it from being reported.
            if (check_table_entry(e, s->cluster_size) < 0) {
                res->corruptions++;
                continue;
            }
            uint64_t off = e & BME_TABLE_ENTRY_OFFSET_MASK;
            if (off) {
                ret = inc(opaque, (int64_t)off, s->cluster_size);
                if (ret < 0) {
                    g_free(t);
                    return ret;
                }
            }
        }
        g_free(t);
    }
    return 0;
}

// Builds the description from the directory in the image, not from the bitmaps in memory, so the
// flags are those stored on disk. The caller owns the returned list; an image without bitmaps
// gives a null list and success.
bool qcow2_get_bitmap_info_list(BlockDriverState *bs, Qcow2BitmapInfoList **info_list,
                                Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    *info_list = nullptr;
    if (s->nb_bitmaps == 0) {
        return true;
    }
    Qcow2BitmapList list;
    if (!bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, &list,
                          errp)) {
        return false;
    }
    // Points at the link to be filled next, which appends in directory order without a special
    // case for the first element. The flag list below is built the same way.
    Qcow2BitmapInfoList **tail = info_list;
    for (const Qcow2Bitmap &bm : list) {
        Qcow2BitmapInfo *info = g_new0(Qcow2BitmapInfo, 1);
        info->name = g_strdup(bm.name.c_str());
        info->granularity = UINT32_C(1) << bm.granularity_bits;
        Qcow2BitmapInfoFlagsList **ftail = &info->flags;
        static const struct {
            uint32_t bit;
            Qcow2BitmapInfoFlags flag;
        } flags[] = {{BME_FLAG_IN_USE, QCOW2_BITMAP_INFO_FLAGS_IN_USE},
                     {BME_FLAG_AUTO, QCOW2_BITMAP_INFO_FLAGS_AUTO}};
        for (const auto &f : flags) {
            if (bm.flags & f.bit) {
                Qcow2BitmapInfoFlagsList *e = g_new0(Qcow2BitmapInfoFlagsList, 1);
                e->value = f.flag;
                *ftail = e;
                ftail = &e->next;
            }
        }
        Qcow2BitmapInfoList *e = g_new0(Qcow2BitmapInfoList, 1);
        e->value = info;
        *tail = e;
        tail = &e->next;
    }
    return true;
}

uint64_t qcow2_get_persistent_dirty_bitmap_size(BlockDriverState *bs, uint32_t cluster_size)
{
    uint64_t bitmaps_size = 0;
    uint64_t dir_size = 0;
    for (BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_next(bs, nullptr); bm;
         bm = bdrv_dirty_bitmap_next(bs, bm)) {
        if (!bdrv_dirty_bitmap_get_persistence(bm)) {
            continue;
        }
        uint64_t granularity = bdrv_dirty_bitmap_granularity(bm);
        // With 100 GiB at 64 KiB granularity this gives 1638400 bits, 204800 bytes and 4 clusters
        // of 64 KiB. The table then needs 32 bytes, which the line further down rounds up to one
        // more cluster.
        uint64_t bits = ((uint64_t)bdrv_dirty_bitmap_size(bm) + granularity - 1) / granularity;
        uint64_t data_bytes = (bits + 7) / 8;
        uint64_t data_clusters = (data_bytes + cluster_size - 1) / cluster_size;
        uint64_t table_bytes = data_clusters * 8;
        // Every data cluster as if allocated, and the table naming them.
        bitmaps_size += data_clusters * cluster_size;
        bitmaps_size += (table_bytes + cluster_size - 1) / cluster_size * cluster_size;
        uint64_t entry = (uint64_t)dir_entry_size(strlen(bdrv_dirty_bitmap_name(bm)), 0);
        bitmaps_size += entry;
        dir_size += entry;
    }
    return bitmaps_size + (dir_size + cluster_size - 1) / cluster_size * cluster_size;
}
