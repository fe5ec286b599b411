// qcow2 internal snapshots: the snapshot table, and taking, reverting to,
// deleting, listing and temporarily loading snapshots. A snapshot is a copy
// of the active L1 table; the clusters it reaches gain a reference, so the
// active image copies them before writing (their COPIED flags are cleared).
//
// Order on disk: references are added before anything points at the
// clusters and dropped only after nothing does, so a crash at any point
// leaks clusters at worst and never frees one still in use.
#include "block/qcow2.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "block/snapshot.h"
#include "util/error.h"
#include "util/memalign.h"

// Combines two bytes with the high one first, so the bytes 01 02 give 258 on any host.
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
// The memcpy lets p have any alignment. Fields are read from byte buffers, where a plain integer
// load at an odd address would be undefined.
static uint32_t be32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return GUINT32_FROM_BE(v); }
static uint64_t be64(const uint8_t *p) { uint64_t v; memcpy(&v, p, 8); return GUINT64_FROM_BE(v); }
static void put16(uint8_t *p, uint16_t v) { p[0] = v >> 8; p[1] = (uint8_t)v; }
static void put32(uint8_t *p, uint32_t v) { v = GUINT32_TO_BE(v); memcpy(p, &v, 4); }
// Works at unaligned addresses too: the header update in qcow2_write_snapshots puts a 64-bit value
// at byte 4 of its buffer.
static void put64(uint8_t *p, uint64_t v) { v = GUINT64_TO_BE(v); memcpy(p, &v, 8); }

// Frees what the entry owns but not the entry itself, which sits in the snapshot array or on a
// caller's stack. Zeroing it leaves null pointers, so a second call does no harm.
static void free_snapshot(Qcow2Snapshot *sn)
{
    g_free(sn->id_str);
    g_free(sn->name);
    g_free(sn->unknown_extra_data);
    memset(sn, 0, sizeof(*sn));
}

// Empties the in-memory list only; the table's offset and size in s stay as they were. Afterwards
// the state reads as having no snapshots.
void qcow2_free_snapshots(Qcow2State *s)
{
    // The count can be nonzero while the array is still null, because qcow2_read_snapshots takes
    // the count as given and allocates the array afterwards.
    for (uint32_t i = 0; s->snapshots && i < s->nb_snapshots; i++) {
        free_snapshot(&s->snapshots[i]);
    }
    g_free(s->snapshots);
    s->snapshots = nullptr;
    s->nb_snapshots = 0;
}

// ---------------------------------------------------------------------------
// The table

int qcow2_read_snapshots(BlockDriverState *bs, Error **errp)
{
    // Expects nb_snapshots and snapshots_offset to be set already, and fills the array from the
    // file entry by entry. On failure the whole list is dropped and the count becomes 0, so a
    // half-read table is not kept.
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (!s->nb_snapshots) {
        s->snapshots = nullptr;
        s->snapshots_size = 0;
        return 0;
    }
    uint32_t n = s->nb_snapshots;
    // Zeroed entries matter for the error path: qcow2_free_snapshots walks the full count, and
    // entries not yet reached must hold null pointers.
    s->snapshots = g_new0(Qcow2Snapshot, n);
    uint64_t p = s->snapshots_offset;
    uint64_t table_len = 0;
    int ret = 0;
    for (uint32_t i = 0; i < n; i++) {
        Qcow2Snapshot *sn = &s->snapshots[i];
        // Entries start on 8-byte boundaries. If one ends at offset 66, the next starts at 72.
        p = (p + 7) & ~(uint64_t)7;
        uint8_t h[40];
        ret = bdrv_co_pread(bs->file, p, 40, h, BDRV_REQ_NONE);
        if (ret < 0) {
            goto read_fail;
        }
        p += 40;
        sn->l1_table_offset = be64(h);
        sn->l1_size = be32(h + 8);
        uint16_t id_len = be16(h + 12), name_len = be16(h + 14);
        sn->date_sec = be32(h + 16);
        sn->date_nsec = be32(h + 20);
        sn->vm_clock_nsec = be64(h + 24);
        sn->vm_state_size = be32(h + 32);
        sn->extra_data_size = be32(h + 36);
        // The length comes from the file, so it is bounded before it sizes an allocation or a read
        // below.
        if (sn->extra_data_size > QCOW_MAX_SNAPSHOT_EXTRA_DATA) {
            error_setg(errp, "Too much extra metadata in snapshot table entry %u", i);
            error_append_hint(errp, "You can force-remove this extra metadata with yavo-img "
                                    "check -r all\n");
            ret = -EFBIG;
            goto fail;
        }
        uint8_t extra[24];
        // The first 24 extra bytes are three 64-bit fields, and an entry may carry fewer. With 16
        // bytes the VM state size and the disk size are read, and icount takes its default.
        uint32_t known = MIN(sn->extra_data_size, 24u);
        memset(extra, 0, sizeof(extra));
        if (known) {
            ret = bdrv_co_pread(bs->file, p, known, extra, BDRV_REQ_NONE);
            if (ret < 0) {
                goto read_fail;
            }
        }
        p += known;
        // The 64-bit size replaces the 32-bit one from the fixed header, which cannot hold a state
        // of 4 GiB or more.
        if (known >= 8) {
            sn->vm_state_size = be64(extra);
        }
        // An entry without a recorded disk size is taken to have the image's current size, so
        // reverting to it at that size changes nothing in set_disk_size.
        sn->disk_size = known >= 16 ? be64(extra + 8) : s->size;
        sn->icount = known >= 24 ? be64(extra + 16) : UINT64_MAX;
        // Extra data beyond the known fields is kept byte for byte, so that qcow2_write_snapshots
        // can put it back when the table is rewritten.
        if (sn->extra_data_size > 24) {
            uint32_t unknown = sn->extra_data_size - 24;
            sn->unknown_extra_data = (uint8_t *)g_malloc(unknown);
            ret = bdrv_co_pread(bs->file, p, unknown, sn->unknown_extra_data, BDRV_REQ_NONE);
            if (ret < 0) {
                goto read_fail;
            }
            p += unknown;
        }
        // The strings have lengths but no terminator in the file. The extra zeroed byte supplies
        // it, and a zero length gives an empty string rather than null.
        sn->id_str = (char *)g_malloc0(id_len + 1);
        sn->name = (char *)g_malloc0(name_len + 1);
        if ((id_len && (ret = bdrv_co_pread(bs->file, p, id_len, sn->id_str, BDRV_REQ_NONE)) < 0) ||
            (name_len &&
             (ret = bdrv_co_pread(bs->file, p + id_len, name_len, sn->name, BDRV_REQ_NONE)) < 0)) {
            goto read_fail;
        }
        p += id_len + name_len;
        // Adds up the table size with the same padding as the offsets, using the extra size found
        // in the file. The check runs after each entry, so an oversized table stops the loop
        // early.
        table_len = ((table_len + 7) & ~(uint64_t)7) + 40 + sn->extra_data_size + id_len +
                    name_len;
        if (table_len > QCOW_MAX_SNAPSHOT_TABLE_BYTES || p - s->snapshots_offset > INT32_MAX) {
            error_setg(errp, "Snapshot table is too big");
            error_append_hint(errp, "You can force-remove all %u overhanging snapshots with "
                                    "yavo-img check -r all\n", n - i);
            ret = -EFBIG;
            goto fail;
        }
    }
    // Ends at the last byte of the last entry, without trailing padding. The next
    // qcow2_write_snapshots uses this size to free the old table.
    s->snapshots_size = p - s->snapshots_offset;
    return 0;

read_fail:
    // Only failed reads come through here. The size checks have already set their own message and
    // jump past it, since an Error may be set only once.
    error_setg_errno(errp, -ret, "Failed to read snapshot table");
fail:
    qcow2_free_snapshots(s);
    return ret;
}

// The bytes the table takes when written.
static uint64_t table_length(Qcow2State *s)
{
    // Must match the layout loop in qcow2_write_snapshots byte for byte, because the buffer there
    // has exactly this size.
    uint64_t len = 0;
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        Qcow2Snapshot *sn = &s->snapshots[i];
        len = (len + 7) & ~(uint64_t)7;
        // An entry with ID "1", name "a" and no unknown data takes 40 + 24 + 1 + 1 = 66 bytes. A
        // second one starts at 72, making 138 in total. An entry read with less than 24 extra
        // bytes grows to 24.
        len += 40 + MAX(24u, sn->extra_data_size) + strlen(sn->id_str) + strlen(sn->name);
    }
    return len;
}

// Writes the in-memory list to newly allocated clusters, switches the header to it and then frees
// the old table. Callers change s->snapshots and nb_snapshots first and undo that themselves if
// this fails; the old offset and size in s are replaced only on success.
int qcow2_write_snapshots(BlockDriverState *bs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    uint64_t len = table_length(s);
    if (len > QCOW_MAX_SNAPSHOT_TABLE_BYTES) {
        return -EFBIG;
    }
    int64_t off = 0;
    int ret = 0;
    uint8_t *buf = nullptr;
    // An empty list needs no table: the header then gets count 0 and offset 0.
    if (len) {
        off = qcow2_alloc_clusters(bs, (int64_t)len);
        if (off < 0) {
            return (int)off;
        }
        // The references of the new clusters must be on disk before the header can point there.
        // Otherwise a crash could leave a live table in clusters counted as free.
        ret = qcow2_sync_barrier(bs, &s->refcounts_unsynced);
        if (ret >= 0) {
            ret = qcow2_pre_write_overlap_check(bs, 0, off, (int64_t)len);
        }
        buf = (uint8_t *)g_try_malloc0(len);
        if (!buf) {
            // An earlier error takes precedence over the failed allocation. The loop and the write
            // below are skipped in both cases.
            ret = ret < 0 ? ret : -ENOMEM;
        }
        uint64_t p = 0;
        for (uint32_t i = 0; ret >= 0 && i < s->nb_snapshots; i++) {
            Qcow2Snapshot *sn = &s->snapshots[i];
            p = (p + 7) & ~(uint64_t)7;
            uint8_t *h = buf + p;
            size_t id_len = strlen(sn->id_str), name_len = strlen(sn->name);
            // The three known fields are written in full even if the entry was read with fewer. An
            // entry read with 40 extra bytes keeps 40: 24 known and 16 carried over.
            uint32_t extra = MAX(24u, sn->extra_data_size);
            put64(h, sn->l1_table_offset);
            put32(h + 8, sn->l1_size);
            put16(h + 12, (uint16_t)id_len);
            put16(h + 14, (uint16_t)name_len);
            put32(h + 16, sn->date_sec);
            put32(h + 20, sn->date_nsec);
            put64(h + 24, sn->vm_clock_nsec);
            // A size that does not fit 32 bits is stored as 0 here; the full value follows in the
            // extra data, which readers prefer.
            put32(h + 32, sn->vm_state_size <= UINT32_MAX ? (uint32_t)sn->vm_state_size : 0);
            put32(h + 36, extra);
            put64(h + 40, sn->vm_state_size);
            put64(h + 48, sn->disk_size);
            put64(h + 56, sn->icount);
            if (extra > 24 && sn->unknown_extra_data) {
                memcpy(h + 64, sn->unknown_extra_data, extra - 24);
            }
            memcpy(h + 40 + extra, sn->id_str, id_len);
            memcpy(h + 40 + extra + id_len, sn->name, name_len);
            p += 40 + extra + id_len + name_len;
        }
        if (ret >= 0) {
            ret = bdrv_co_pwrite(bs->file, off, (int64_t)len, buf, BDRV_REQ_NONE);
        }
        g_free(buf);
    }
    // The table is in place before the header points at it.
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    if (ret >= 0) {
        // Count and offset are adjacent in the header, at bytes 60 and 64. They go out in one
        // write, so that the count is not updated apart from the table it describes.
        uint8_t hdr[12];
        put32(hdr, s->nb_snapshots);
        put64(hdr + 4, (uint64_t)off);
        ret = bdrv_co_pwrite(bs->file, 60, 12, hdr, BDRV_REQ_FUA);
    }
    if (ret < 0) {
        // The header update did not succeed, so the new clusters are given back and s keeps
        // describing the old table.
        if (len) {
            qcow2_free_clusters(bs, off, (int64_t)len);
        }
        return ret;
    }
    s->tables_unsynced = true;
    // The old location is saved before being overwritten, because it is still needed for the free.
    // It is zero-sized when there was no table before.
    uint64_t old_off = s->snapshots_offset, old_size = s->snapshots_size;
    s->snapshots_offset = (uint64_t)off;
    s->snapshots_size = len;
    if (old_size) {
        qcow2_free_clusters(bs, (int64_t)old_off, (int64_t)old_size);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// References

static int read_l1(BlockDriverState *bs, uint64_t offset, uint32_t size, uint64_t **out)
{
    // Allocates at least 8 bytes, since g_try_malloc0 returns null for size 0 and that would look
    // like running out of memory. An empty table thus still yields a pointer the caller must free.
    uint64_t *l1 = (uint64_t *)g_try_malloc0(MAX((size_t)size * 8, (size_t)8));
    if (!l1) {
        return -ENOMEM;
    }
    int ret = size ? bdrv_co_pread(bs->file, offset, (int64_t)size * 8, l1, BDRV_REQ_NONE) : 0;
    if (ret < 0) {
        g_free(l1);
        return ret;
    }
    // Converts in place to host order, the form update_snapshot_refcount and s->l1_table use.
    for (uint32_t i = 0; i < size; i++) {
        l1[i] = GUINT64_FROM_BE(l1[i]);
    }
    *out = l1;
    return 0;
}

// A host range named by a table must lie inside the image file.
static int check_host_range(BlockDriverState *bs, int64_t file_len, uint64_t offset, uint64_t len)
{
    // The first test catches a sum that wraps around. A range may end exactly at the end of the
    // file: with 1048576 bytes, 65536 bytes at 983040 still pass.
    if (offset + len < offset || (int64_t)(offset + len) > file_len) {
        qcow2_signal_corruption(bs, true, (int64_t)offset, (int64_t)len,
                                "Snapshot table reaches beyond the end of the image file");
        return -EIO;
    }
    return 0;
}

// Adds addend to the references of every cluster the L1 table (host order)
// reaches. With active set the table is the active one: afterwards the
// COPIED flags of its entries and of its L2 entries say whether their
// clusters are referenced exactly once.
static int update_snapshot_refcount(BlockDriverState *bs, uint64_t *l1, uint32_t l1_size,
                                    int addend, bool active)
{
    // Walks L1 to L2 to data clusters, reading the L2 tables straight from the file. An addend of
    // 0 changes no references and only recomputes flags. With active set, l1 is also updated in
    // place, so passing s->l1_table keeps memory and disk in step; without it, l1 is left
    // unchanged.
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // The tables are read from the file: cached changes go there first.
    int wret = qcow2_write_caches(bs);
    if (wret < 0) {
        return wret;
    }
    uint64_t *l2 = (uint64_t *)yavo_try_memalign(4096, s->cluster_size);
    if (!l2) {
        return -ENOMEM;
    }
    int64_t file_len = bdrv_co_getlength(bs->file->bs);
    int ret = file_len < 0 ? (int)file_len : 0;
    bool l1_changed = false;
    for (uint32_t i = 0; ret >= 0 && i < l1_size; i++) {
        uint64_t l2_off = l1[i] & L1E_OFFSET_MASK;
        if (!l2_off) {
            continue;
        }
        // A table that is misaligned or outside the file ends the walk with -EIO, before anything
        // is read or counted through it.
        if ((l2_off & (s->cluster_size - 1)) ||
            (ret = check_host_range(bs, file_len, l2_off, s->cluster_size)) < 0) {
            ret = -EIO;
            break;
        }
        ret = bdrv_co_pread(bs->file, l2_off, s->cluster_size, l2, BDRV_REQ_NONE);
        if (ret < 0) {
            break;
        }
        bool l2_changed = false;
        for (int64_t j = 0; ret >= 0 && j < s->l2_size; j++) {
            // The descriptor is the first 64-bit word of an entry. With 16-byte entries the index
            // is doubled, so entry 3 is at word 6.
            uint64_t e = GUINT64_FROM_BE(l2[j * (l2_entry_bytes(s) / 8)]);
            Qcow2ClusterType t = qcow2_get_cluster_type(bs, e);
            uint64_t host, len;
            if (t == QCOW2_CLUSTER_COMPRESSED) {
                uint64_t coff = e & s->cluster_offset_mask;
                // The size field counts sectors beyond the first, so 0 means one sector. For
                // offset 70000 and a field of 2, host becomes 69632 and len 1536.
                uint64_t nsec = ((e >> s->csize_shift) & s->csize_mask) + 1;
                host = coff & ~UINT64_C(511);
                len = nsec * 512;
            } else if (t == QCOW2_CLUSTER_NORMAL || t == QCOW2_CLUSTER_ZERO_ALLOC) {
                host = e & L2E_OFFSET_MASK;
                len = s->cluster_size;
                if (host & (s->cluster_size - 1)) {
                    ret = -EIO;
                    break;
                }
            } else {
                // Such entries name no host cluster, so there is nothing to count and no flag to
                // set.
                continue;
            }
            if (addend) {
                // With subclusters the file may end inside a data cluster
                // whose last subclusters were never written.
                ret = check_host_range(bs, file_len, host,
                                       t == QCOW2_CLUSTER_COMPRESSED || has_subclusters(s) ? 1 : len);
                if (ret >= 0) {
                    ret = qcow2_update_refcount(bs, (int64_t)host, (int64_t)len, addend);
                }
            }
            // Compressed clusters are left out, since COPIED applies only to clusters that can be
            // overwritten in place.
            if (ret >= 0 && active && t != QCOW2_CLUSTER_COMPRESSED) {
                uint64_t rc = 0;
                // Read after the update above, so the flag reflects the new count. When a snapshot
                // is deleted and a count falls from 2 to 1, COPIED comes back; at 2 or more it is
                // cleared.
                ret = qcow2_get_refcount(bs, (int64_t)(host >> s->cluster_bits), &rc);
                uint64_t ne = rc == 1 ? (e | QCOW_OFLAG_COPIED) : (e & ~QCOW_OFLAG_COPIED);
                if (ret >= 0 && ne != e) {
                    l2[j * (l2_entry_bytes(s) / 8)] = GUINT64_TO_BE(ne);
                    l2_changed = true;
                }
            }
        }
        if (ret >= 0 && l2_changed) {
            // The table is rewritten in place and may belong to the active image and to a snapshot
            // at once, so both kinds of L2 overlap are permitted.
            ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L2 | QCOW2_OL_INACTIVE_L2,
                                                (int64_t)l2_off, s->cluster_size);
            if (ret >= 0) {
                // A COPIED flag must not reach the disk before the count it relies on. After a
                // crash it would otherwise allow in-place writes to a cluster the file still
                // records as shared.
                ret = qcow2_sync_barrier(bs, &s->refcounts_unsynced);
            }
            if (ret >= 0) {
                ret = bdrv_co_pwrite(bs->file, l2_off, s->cluster_size, l2, BDRV_REQ_NONE);
                s->tables_unsynced = true;
            }
            // The write went around the cache, so a cached copy would still show the old flags. It
            // is dropped even if the write failed, as the file's content is then uncertain.
            qcow2_cache_drop(&s->l2_cache, l2_off);
        }
        // The table's own reference changes last. When dropping, this keeps the table allocated
        // until its entries have been walked.
        if (ret >= 0 && addend) {
            ret = qcow2_update_refcount(bs, (int64_t)l2_off, s->cluster_size, addend);
        }
        if (ret >= 0 && active) {
            uint64_t rc = 0;
            // The L1 flag speaks of the L2 table's cluster, not of the data below it.
            ret = qcow2_get_refcount(bs, (int64_t)(l2_off >> s->cluster_bits), &rc);
            uint64_t ne = rc == 1 ? (l1[i] | QCOW_OFLAG_COPIED) : (l1[i] & ~QCOW_OFLAG_COPIED);
            if (ret >= 0 && ne != l1[i]) {
                l1[i] = ne;
                l1_changed = true;
            }
        }
    }
    yavo_vfree(l2);
    // Rewrites the whole table at s->l1_table_offset, which is why active may be set only when l1
    // is the active table with its full size.
    if (ret >= 0 && active && l1_changed) {
        uint64_t *be = (uint64_t *)g_malloc((size_t)l1_size * 8);
        for (uint32_t i = 0; i < l1_size; i++) {
            be[i] = GUINT64_TO_BE(l1[i]);
        }
        ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L1, (int64_t)s->l1_table_offset,
                                            (int64_t)l1_size * 8);
        if (ret >= 0) {
            ret = qcow2_sync_barrier(bs, &s->refcounts_unsynced);
        }
        if (ret >= 0) {
            ret = bdrv_co_pwrite(bs->file, s->l1_table_offset, (int64_t)l1_size * 8, be,
                                 BDRV_REQ_NONE);
            s->tables_unsynced = true;
        }
        g_free(be);
    }
    return ret;
}

// Clears the COPIED flags of the active tables and puts that on disk, before
// their clusters gain references: a crash in between then leaves flags that
// only cost a copy, never ones that let a shared cluster be written in place.
static int clear_active_copied(BlockDriverState *bs)
{
    // Goes over the active L2 tables in the file and the L1 table in memory. qcow2_snapshot_create
    // runs it before update_snapshot_refcount adds the snapshot's references.
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // The tables are read from the file: cached changes go there first.
    int wret = qcow2_write_caches(bs);
    if (wret < 0) {
        return wret;
    }
    uint64_t *l2 = (uint64_t *)yavo_try_memalign(4096, s->cluster_size);
    if (!l2) {
        return -ENOMEM;
    }
    int ret = 0;
    bool l1_changed = false;
    for (uint32_t i = 0; ret >= 0 && i < s->l1_size; i++) {
        uint64_t l2_off = s->l1_table[i] & L1E_OFFSET_MASK;
        // Misaligned entries are only passed over here; update_snapshot_refcount, which runs next,
        // reports them with -EIO.
        if (!l2_off || (l2_off & (s->cluster_size - 1))) {
            continue;
        }
        ret = bdrv_co_pread(bs->file, l2_off, s->cluster_size, l2, BDRV_REQ_NONE);
        bool changed = false;
        for (int64_t j = 0; ret >= 0 && j < s->l2_size; j++) {
            uint64_t e = GUINT64_FROM_BE(l2[j * (l2_entry_bytes(s) / 8)]);
            if ((e & QCOW_OFLAG_COPIED) && qcow2_get_cluster_type(bs, e) != QCOW2_CLUSTER_COMPRESSED) {
                l2[j * (l2_entry_bytes(s) / 8)] = GUINT64_TO_BE(e & ~QCOW_OFLAG_COPIED);
                changed = true;
            }
        }
        if (ret >= 0 && changed) {
            ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L2, (int64_t)l2_off,
                                                s->cluster_size);
            if (ret >= 0) {
                // No refcount barrier is needed first, unlike when flags are set: a cleared flag
                // is correct for any count.
                ret = bdrv_co_pwrite(bs->file, l2_off, s->cluster_size, l2, BDRV_REQ_NONE);
                s->tables_unsynced = true;
            }
            qcow2_cache_drop(&s->l2_cache, l2_off);
        }
        if (s->l1_table[i] & QCOW_OFLAG_COPIED) {
            s->l1_table[i] &= ~QCOW_OFLAG_COPIED;
            l1_changed = true;
        }
    }
    yavo_vfree(l2);
    if (ret >= 0 && l1_changed) {
        uint64_t *be = (uint64_t *)g_malloc((size_t)s->l1_size * 8);
        for (uint32_t i = 0; i < s->l1_size; i++) {
            be[i] = GUINT64_TO_BE(s->l1_table[i]);
        }
        ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L1, (int64_t)s->l1_table_offset,
                                            (int64_t)s->l1_size * 8);
        if (ret >= 0) {
            ret = bdrv_co_pwrite(bs->file, s->l1_table_offset, (int64_t)s->l1_size * 8, be,
                                 BDRV_REQ_NONE);
            s->tables_unsynced = true;
        }
        g_free(be);
    }
    if (ret >= 0) {
        // The cleared flags have to be durable before the caller adds references, so the order is
        // enforced here rather than left to a later flush.
        ret = qcow2_sync_barrier(bs, &s->tables_unsynced);
    }
    return ret;
}

// Used once references have been dropped: clusters left with a single reference become writable in
// place again, and the others stay copy-on-write.
static int update_active_flags(BlockDriverState *bs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    return update_snapshot_refcount(bs, s->l1_table, s->l1_size, 0, true);
}

// ---------------------------------------------------------------------------
// Operations

static int find_snapshot_by_id_and_name(Qcow2State *s, const char *id, const char *name)
{
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        Qcow2Snapshot *sn = &s->snapshots[i];
        // A null argument matches anything, but two null arguments match nothing, so a caller
        // passing neither cannot hit the first snapshot by accident.
        if ((id || name) && (!id || !strcmp(sn->id_str, id)) &&
            (!name || !strcmp(sn->name, name))) {
            return (int)i;
        }
    }
    return -1;
}

// An ID match anywhere in the list wins over a name match. Given "2", the snapshot with ID 2 is
// found even if an earlier one is named "2".
static int find_snapshot_by_id_or_name(Qcow2State *s, const char *id_or_name)
{
    int i = find_snapshot_by_id_and_name(s, id_or_name, nullptr);
    return i >= 0 ? i : find_snapshot_by_id_and_name(s, nullptr, id_or_name);
}

static int validate_snapshot_l1(BlockDriverState *bs, Qcow2Snapshot *sn, Error **errp)
{
    return qcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size, 8, QCOW_MAX_L1_BYTES,
                                "Snapshot L1 table", errp);
}

// Copies the L1 table, clears the COPIED flags, adds references and only then publishes the new
// snapshot table. The chosen ID is returned in info->id_str, which is emptied if a later step
// fails.
int qcow2_snapshot_create(BlockDriverState *bs, InternalSnapshotInfo *info)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (s->nb_snapshots >= QCOW_MAX_SNAPSHOTS) {
        return -EFBIG;
    }
    if (s->broken) {
        return -EIO;
    }
    if (qcow2_has_data_file(bs)) {
        // The data file keeps one copy of every cluster: nothing could
        // hold the snapshot's data.
        return -ENOTSUP;
    }
    unsigned long max_id = 0;
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        // Takes the highest numeric ID plus one, so with IDs 1 and 3 the new one is 4 and the gap
        // is not filled. An ID without leading digits counts as 0.
        unsigned long id = strtoul(s->snapshots[i].id_str, nullptr, 10);
        max_id = MAX(max_id, id);
    }
    snprintf(info->id_str, sizeof(info->id_str), "%lu", max_id + 1);

    Qcow2Snapshot sn = {};
    sn.id_str = g_strdup(info->id_str);
    sn.name = g_strdup(info->name);
    sn.disk_size = s->size;
    sn.vm_state_size = info->vm_state_size;
    sn.date_sec = info->date_sec;
    sn.date_nsec = info->date_nsec;
    sn.vm_clock_nsec = info->vm_clock_nsec;
    sn.icount = info->icount;
    sn.extra_data_size = 24;
    sn.l1_size = s->l1_size;

    yavo_co_mutex_lock(&s->lock);
    int64_t l1_bytes = (int64_t)s->l1_size * 8;
    // An image with an empty L1 table gets no allocation, and the snapshot's table offset stays 0.
    int64_t l1_off = l1_bytes ? qcow2_alloc_clusters(bs, l1_bytes) : 0;
    int ret = l1_off < 0 ? (int)l1_off : 0;
    Qcow2Snapshot *old_list = s->snapshots;
    bool refs_added = false;
    if (ret >= 0 && l1_bytes) {
        sn.l1_table_offset = (uint64_t)l1_off;
        uint64_t *be = (uint64_t *)g_try_malloc(l1_bytes);
        ret = be ? qcow2_pre_write_overlap_check(bs, 0, l1_off, l1_bytes) : -ENOMEM;
        if (ret >= 0) {
            for (uint32_t i = 0; i < s->l1_size; i++) {
                // The flags are masked here because the copy is made before clear_active_copied
                // runs, and the snapshot's clusters are going to be shared.
                be[i] = GUINT64_TO_BE(s->l1_table[i] & ~QCOW_OFLAG_COPIED);
            }
            // Needs no flush of its own: qcow2_write_snapshots flushes the file before the header
            // can name a snapshot that uses this table.
            ret = bdrv_co_pwrite(bs->file, l1_off, l1_bytes, be, BDRV_REQ_NONE);
        }
        g_free(be);
    }
    if (ret >= 0) {
        // The snapshot shares every cluster of the active image from now on.
        ret = clear_active_copied(bs);
        if (ret >= 0) {
            ret = update_snapshot_refcount(bs, s->l1_table, s->l1_size, 1, true);
        }
        refs_added = ret >= 0;
    }
    if (ret >= 0) {
        Qcow2Snapshot *list = g_new0(Qcow2Snapshot, s->nb_snapshots + 1);
        if (s->nb_snapshots) {
            // A shallow copy: both arrays point to the same strings. Success or failure therefore
            // frees just one of the arrays, not the entries' contents.
            memcpy(list, s->snapshots, s->nb_snapshots * sizeof(Qcow2Snapshot));
        }
        list[s->nb_snapshots] = sn;
        s->snapshots = list;
        s->nb_snapshots++;
        // Takes the list and the count from s, so both are changed beforehand and restored if it
        // fails.
        ret = qcow2_write_snapshots(bs);
        if (ret < 0) {
            g_free(s->snapshots);
            s->snapshots = old_list;
            s->nb_snapshots--;
        } else {
            g_free(old_list);
            // The saved machine state now lives only in the snapshot.
            if (sn.vm_state_size) {
                qcow2_discard_vmstate(bs, sn.vm_state_size);
            }
        }
    }
    if (ret < 0) {
        // Give back what the failed snapshot took.
        if (refs_added) {
            uint64_t *copy = (uint64_t *)g_memdup2(s->l1_table, (size_t)s->l1_size * 8);
            update_snapshot_refcount(bs, copy, s->l1_size, -1, false);
            g_free(copy);
            // With the extra references gone, the active clusters may be solely owned again, and
            // their flags were cleared earlier.
            update_active_flags(bs);
        }
        if (l1_off > 0) {
            qcow2_free_clusters(bs, l1_off, l1_bytes);
        }
        free_snapshot(&sn);
        info->id_str[0] = 0;
    }
    yavo_co_mutex_unlock(&s->lock);
    return ret;
}

// Sets the virtual size after a revert to a snapshot of another size.
static int set_disk_size(BlockDriverState *bs, uint64_t size)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    if (size == s->size) {
        return 0;
    }
    uint64_t old = s->size;
    s->size = size;
    // The bytes one L1 entry covers. With 64 KiB clusters and 8192 entries per L2 table that is
    // 512 MiB, so a 1.25 GiB disk uses entries 0 to 2 and the VM state index becomes 3.
    int64_t l1_cover = s->cluster_size << s->l2_bits;
    uint64_t old_index = s->l1_vm_state_index;
    s->l1_vm_state_index = (size + l1_cover - 1) / l1_cover;
    // The new size is put in s before the header is updated, and both fields go back if that
    // fails. total_sectors follows only on success.
    int ret = qcow2_update_header(bs);
    if (ret < 0) {
        s->size = old;
        s->l1_vm_state_index = old_index;
        return ret;
    }
    // Rounds up to whole sectors: 1000 bytes give 2.
    bs->total_sectors = (int64_t)(size + 511) / 512;
    return 0;
}

// Makes the active table a copy of the snapshot's L1. The snapshot itself stays and can be
// reverted to again. The snapshot is matched by ID first, then by name.
int qcow2_snapshot_goto(BlockDriverState *bs, const char *snapshot_id)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int idx = find_snapshot_by_id_or_name(s, snapshot_id);
    if (idx < 0) {
        return -ENOENT;
    }
    if (s->broken) {
        return -EIO;
    }
    Qcow2Snapshot *sn = &s->snapshots[idx];
    Error *local_err = nullptr;
    int ret = validate_snapshot_l1(bs, sn, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        return ret;
    }
    yavo_co_mutex_lock(&s->lock);
    uint64_t *snap_l1 = nullptr, *old_l1 = nullptr;
    // The active table must have room for the snapshot's entries. It is not shrunk when the
    // snapshot's is smaller: with 4 active entries and 2 in the snapshot, the last 2 are written
    // as zero.
    ret = qcow2_grow_l1_table(bs, sn->l1_size);
    if (ret >= 0) {
        ret = read_l1(bs, sn->l1_table_offset, sn->l1_size, &snap_l1);
    }
    uint64_t *new_l1 = nullptr;
    if (ret >= 0) {
        new_l1 = (uint64_t *)g_try_malloc0((size_t)s->l1_size * 8);
        ret = new_l1 ? 0 : -ENOMEM;
    }
    if (ret >= 0) {
        // The tables are shared with the snapshot from now on: none may be
        // written in place until the flags are recomputed below.
        for (uint32_t i = 0; i < sn->l1_size; i++) {
            new_l1[i] = snap_l1[i] & ~QCOW_OFLAG_COPIED;
        }
        // The snapshot's clusters gain the active table's reference first.
        ret = update_snapshot_refcount(bs, snap_l1, sn->l1_size, 1, false);
    }
    if (ret >= 0) {
        ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L1, (int64_t)s->l1_table_offset,
                                            (int64_t)s->l1_size * 8);
    }
    if (ret >= 0) {
        // The references just added must be durable before the active L1 on disk names the
        // snapshot's clusters.
        ret = qcow2_sync_barrier(bs, &s->refcounts_unsynced);
    }
    if (ret >= 0) {
        uint64_t *be = (uint64_t *)g_malloc((size_t)s->l1_size * 8);
        for (uint32_t i = 0; i < s->l1_size; i++) {
            be[i] = GUINT64_TO_BE(new_l1[i]);
        }
        // Overwrites the active table in place, and FUA makes it durable before the old table's
        // references are dropped below.
        ret = bdrv_co_pwrite(bs->file, s->l1_table_offset, (int64_t)s->l1_size * 8, be,
                             BDRV_REQ_FUA);
        g_free(be);
        if (ret < 0) {
            // The active table stays; the references just added go back.
            update_snapshot_refcount(bs, snap_l1, sn->l1_size, -1, false);
        }
    }
    if (ret >= 0) {
        s->tables_unsynced = true;
        // The cached L2 tables belong to the old active table, and their clusters may be freed by
        // the next steps.
        qcow2_cache_clear(&s->l2_cache);
        // Then the old active table gives its references up.
        old_l1 = s->l1_table;
        // The old table is kept for the walk below and freed at the end. Clearing new_l1 prevents
        // the final g_free from releasing the table now in use.
        s->l1_table = new_l1;
        new_l1 = nullptr;
        // A cluster used by both the old image and the snapshot goes from 2 to 3 and back to 2,
        // one only the snapshot held goes from 1 to 2, and one only the old image held drops to 0.
        ret = update_snapshot_refcount(bs, old_l1, s->l1_size, -1, false);
        int r2 = update_active_flags(bs);
        // The switch has already happened, so the remaining steps run even after an error, and the
        // first error is the one returned.
        ret = ret < 0 ? ret : r2;
        r2 = set_disk_size(bs, sn->disk_size);
        ret = ret < 0 ? ret : r2;
    }
    yavo_co_mutex_unlock(&s->lock);
    g_free(snap_l1);
    g_free(old_l1);
    g_free(new_l1);
    return ret;
}

// When both an ID and a name are given, the same snapshot must match both.
int qcow2_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                          Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    int idx = find_snapshot_by_id_and_name(s, snapshot_id, name);
    if (idx < 0) {
        error_setg(errp, "Can't find the snapshot");
        return -ENOENT;
    }
    // The copy takes over the entry's strings and table location, as the memmove below overwrites
    // the slot. It goes back into the array on failure and is freed at the end otherwise.
    Qcow2Snapshot sn = s->snapshots[idx];
    int ret = validate_snapshot_l1(bs, &sn, errp);
    if (ret < 0) {
        return ret;
    }
    yavo_co_mutex_lock(&s->lock);
    // Out of the table first: the snapshot's references are dropped only
    // once nothing on disk names its tables.
    memmove(&s->snapshots[idx], &s->snapshots[idx + 1],
            (s->nb_snapshots - idx - 1) * sizeof(Qcow2Snapshot));
    s->nb_snapshots--;
    ret = qcow2_write_snapshots(bs);
    if (ret < 0) {
        // The count is already reduced here. Deleting index 1 of 4 moved 2 entries down, and 3 - 1
        // = 2 moves the same ones back. The array was not reallocated, so the last slot is still
        // there.
        memmove(&s->snapshots[idx + 1], &s->snapshots[idx],
                (s->nb_snapshots - idx) * sizeof(Qcow2Snapshot));
        s->snapshots[idx] = sn;
        s->nb_snapshots++;
        yavo_co_mutex_unlock(&s->lock);
        error_setg_errno(errp, -ret, "Failed to remove snapshot from snapshot list");
        return ret;
    }
    uint64_t *l1 = nullptr;
    // What only the snapshot held goes back to the storage when asked to.
    s->free_discard_type = QCOW2_DISCARD_SNAPSHOT;
    ret = read_l1(bs, sn.l1_table_offset, sn.l1_size, &l1);
    if (ret >= 0) {
        ret = update_snapshot_refcount(bs, l1, sn.l1_size, -1, false);
    }
    g_free(l1);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to free the cluster and L1 table");
    } else {
        if (sn.l1_size) {
            // The L1 clusters go last, and only if the walk succeeded; an empty table has none to
            // free.
            qcow2_free_clusters(bs, (int64_t)sn.l1_table_offset, (int64_t)sn.l1_size * 8);
        }
    }
    // Reached on success and failure alike, so later frees do not inherit the snapshot discard
    // type.
    s->free_discard_type = QCOW2_DISCARD_OTHER;
    if (ret >= 0) {
        // Clusters shared only between this snapshot and the active image now have one reference
        // and regain COPIED, which spares a copy on the next write.
        ret = update_active_flags(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update snapshot status in disk");
        }
    }
    free_snapshot(&sn);
    yavo_co_mutex_unlock(&s->lock);
    return ret;
}

// Returns the number of entries and hands the caller an array to free with g_free. With no
// snapshots it returns 0 and leaves the pointer null.
int qcow2_snapshot_list(BlockDriverState *bs, InternalSnapshotInfo **psn_tab)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    *psn_tab = nullptr;
    if (!s->nb_snapshots) {
        return 0;
    }
    InternalSnapshotInfo *tab = g_new0(InternalSnapshotInfo, s->nb_snapshots);
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        Qcow2Snapshot *sn = &s->snapshots[i];
        // The destination fields have a fixed size, so longer strings are cut off but still
        // terminated.
        g_strlcpy(tab[i].id_str, sn->id_str, sizeof(tab[i].id_str));
        g_strlcpy(tab[i].name, sn->name, sizeof(tab[i].name));
        tab[i].vm_state_size = sn->vm_state_size;
        tab[i].date_sec = sn->date_sec;
        tab[i].date_nsec = sn->date_nsec;
        tab[i].vm_clock_nsec = sn->vm_clock_nsec;
        tab[i].icount = sn->icount;
    }
    *psn_tab = tab;
    return (int)s->nb_snapshots;
}

// Switches the in-memory L1 table to the snapshot's and leaves the file, the references and the
// snapshot list alone.
int qcow2_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                            Error **errp)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // No references are added for this use, so a write through the loaded table could change
    // clusters the snapshot owns.
    assert(bs->read_only);
    int idx = find_snapshot_by_id_and_name(s, snapshot_id, name);
    if (idx < 0) {
        error_setg(errp, "Can't find snapshot");
        return -ENOENT;
    }
    Qcow2Snapshot *sn = &s->snapshots[idx];
    int ret = validate_snapshot_l1(bs, sn, errp);
    if (ret < 0) {
        return ret;
    }
    uint64_t *l1 = nullptr;
    // Read into a separate buffer before anything is replaced, so a failure leaves the current
    // table in use.
    ret = read_l1(bs, sn->l1_table_offset, sn->l1_size, &l1);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to read l1 table for snapshot");
        return ret;
    }
    yavo_co_mutex_lock(&s->lock);
    g_free(s->l1_table);
    // s takes ownership of the buffer. Pointer, size and offset change together under the lock,
    // because they describe one table.
    s->l1_table = l1;
    s->l1_size = sn->l1_size;
    s->l1_table_offset = sn->l1_table_offset;
    qcow2_cache_clear(&s->l2_cache);
    yavo_co_mutex_unlock(&s->lock);
    return 0;
}
