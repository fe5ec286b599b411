// The qcow2 format driver's state and the pieces its files share.
#pragma once

#include <stdint.h>

#include "block/block_int.h"

#define QCOW_MAGIC 0x514649FBu
#define QCOW_MAX_L1_BYTES 0x2000000
#define QCOW_MAX_REFTABLE_BYTES 0x800000
#define QCOW_MAX_SNAPSHOTS_BYTES 0x280000

#define L1E_OFFSET_MASK UINT64_C(0x00fffffffffffe00)
#define L1E_RESERVED_MASK UINT64_C(0x7f000000000001ff)
#define L2E_OFFSET_MASK UINT64_C(0x00fffffffffffe00)
#define L2E_RESERVED_MASK UINT64_C(0x3f000000000001fe)
#define REFT_OFFSET_MASK UINT64_C(0xfffffffffffffe00)
#define REFT_RESERVED_MASK UINT64_C(0x1ff)
#define QCOW_OFLAG_COPIED (UINT64_C(1) << 63)
#define QCOW_OFLAG_COMPRESSED (UINT64_C(1) << 62)
#define QCOW_OFLAG_ZERO UINT64_C(1)

enum {
    QCOW2_INCOMPAT_DIRTY = 1,
    QCOW2_INCOMPAT_CORRUPT = 2,
    QCOW2_INCOMPAT_DATA_FILE = 4,
    QCOW2_INCOMPAT_COMPRESSION = 8,
    QCOW2_INCOMPAT_EXTL2 = 16,
    QCOW2_INCOMPAT_MASK = 0x1f,
    QCOW2_COMPAT_LAZY_REFCOUNTS = 1,
    QCOW2_AUTOCLEAR_BITMAPS = 1,
    QCOW2_AUTOCLEAR_DATA_FILE_RAW = 2,
    QCOW2_AUTOCLEAR_MASK = 3,
};

enum {
    QCOW2_OL_MAIN_HEADER = 0x001,
    QCOW2_OL_ACTIVE_L1 = 0x002,
    QCOW2_OL_ACTIVE_L2 = 0x004,
    QCOW2_OL_REFCOUNT_TABLE = 0x008,
    QCOW2_OL_REFCOUNT_BLOCK = 0x010,
    QCOW2_OL_SNAPSHOT_TABLE = 0x020,
    QCOW2_OL_INACTIVE_L1 = 0x040,
    QCOW2_OL_INACTIVE_L2 = 0x080,
    QCOW2_OL_BITMAP_DIRECTORY = 0x100,
};

// Why clusters are given back; each kind may also discard them in the file.
typedef enum Qcow2DiscardType {
    QCOW2_DISCARD_NEVER = 0,
    QCOW2_DISCARD_ALWAYS,
    QCOW2_DISCARD_REQUEST,
    QCOW2_DISCARD_SNAPSHOT,
    QCOW2_DISCARD_OTHER,
    QCOW2_DISCARD_MAX,
} Qcow2DiscardType;

typedef enum Qcow2ClusterType {
    QCOW2_CLUSTER_UNALLOCATED,
    QCOW2_CLUSTER_ZERO_PLAIN,
    QCOW2_CLUSTER_ZERO_ALLOC,
    QCOW2_CLUSTER_NORMAL,
    QCOW2_CLUSTER_COMPRESSED,
} Qcow2ClusterType;

// What one subcluster of a cluster holds. Without extended L2 entries a
// cluster is its own single subcluster and the types follow the cluster's.
typedef enum Qcow2SubclusterType {
    QCOW2_SUBCLUSTER_UNALLOCATED_PLAIN,
    QCOW2_SUBCLUSTER_UNALLOCATED_ALLOC,
    QCOW2_SUBCLUSTER_ZERO_PLAIN,
    QCOW2_SUBCLUSTER_ZERO_ALLOC,
    QCOW2_SUBCLUSTER_NORMAL,
    QCOW2_SUBCLUSTER_COMPRESSED,
    QCOW2_SUBCLUSTER_INVALID,
} Qcow2SubclusterType;

// Extended L2 entries: 32 subclusters per cluster; the second word of an
// entry holds their allocation bits (0-31) and zero bits (32-63).
#define QCOW_EXTL2_SUBCLUSTERS_PER_CLUSTER 32
#define QCOW_L2_BITMAP_ALL_ALLOC UINT64_C(0x00000000ffffffff)
#define QCOW_L2_BITMAP_ALL_ZEROES UINT64_C(0xffffffff00000000)

// A small cache of metadata tables (see qcow2-cache.cpp).
typedef struct Qcow2Cache {
    int size;
    int64_t table_size;    // bytes of one table (an L2 slice: part of an L2 table)
    int64_t cluster_size;  // dropping a cluster drops every table inside it
    uint64_t *offsets;  // 0: empty slot
    uint64_t *lru;
    bool *dirty;  // changed in memory, not yet written
    uint8_t *data;
    uint64_t clock;
} Qcow2Cache;

#define QCOW_MAX_SNAPSHOTS 65536
#define QCOW_MAX_SNAPSHOT_EXTRA_DATA 1024
#define QCOW_MAX_SNAPSHOT_TABLE_BYTES 0x4000000

// One entry of the snapshot table.
typedef struct Qcow2Snapshot {
    uint64_t l1_table_offset;
    uint32_t l1_size;
    char *id_str;
    char *name;
    uint64_t disk_size;
    uint64_t vm_state_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
    uint64_t icount;
    uint32_t extra_data_size;
    uint8_t *unknown_extra_data;  // extra data past the known 24 bytes
} Qcow2Snapshot;

typedef struct Qcow2State {
    int qcow_version;
    int cluster_bits;
    int64_t cluster_size;
    int l2_bits;
    int64_t l2_size;
    // 32 with extended L2 entries (16 bytes each), else 1 (8-byte entries).
    int subclusters_per_cluster;
    int subcluster_bits;
    int64_t subcluster_size;
    int l2_slice_size;  // L2 entries per L2 cache entry (l2-cache-entry-size)
    int csize_shift;
    uint64_t csize_mask;
    uint64_t cluster_offset_mask;
    uint64_t size;

    uint32_t l1_size;
    uint64_t l1_table_offset;
    uint64_t *l1_table;
    uint64_t l1_vm_state_index;

    uint64_t refcount_table_offset;
    uint32_t refcount_table_size;  // entries
    uint64_t *refcount_table;
    // The last entry of refcount_table that names a block (0 when none):
    // the overlap check looks no further.
    uint32_t max_refcount_table_index;
    int refcount_order;
    int refcount_bits;
    uint64_t refcount_max;
    int refcount_block_bits;  // log2 of entries per block
    int64_t free_cluster_index;
    int64_t free_byte_offset;  // room left in the last cluster of compressed data

    uint64_t incompatible_features;
    uint64_t compatible_features;
    uint64_t autoclear_features;
    uint32_t header_length;
    uint8_t *unknown_header_fields;
    uint32_t unknown_header_fields_size;
    uint8_t *unknown_exts;  // preserved extensions, serialised
    uint32_t unknown_exts_size;
    uint32_t crypt_method;

    // Persistent bitmaps: the directory the bitmaps extension points to.
    uint32_t nb_bitmaps;
    uint64_t bitmap_directory_offset;
    uint64_t bitmap_directory_size;
    // A reopen stored the bitmaps for read-only use / is making the node
    // writable.
    bool reopen_stored_bitmaps;
    bool reopen_to_rw;

    uint32_t nb_snapshots;
    uint64_t snapshots_offset;
    uint64_t snapshots_size;
    Qcow2Snapshot *snapshots;

    // Ordering of metadata on stable storage: a table entry that names a
    // new cluster is written only after the cluster's reference reached the
    // disk, and a reference is dropped only after the entry that held it.
    bool refcounts_unsynced;
    bool tables_unsynced;
    // A new cluster was filled around the guest's data (copy-on-write):
    // the file is flushed before an L2 table naming it is written.
    bool l2_depends_on_flush;
    // This node set the dirty bit for lazy refcounts: its refcounts are
    // exact in memory, so writing them back makes the image clean again.
    bool lazy_dirty;

    int overlap_check;
    bool use_lazy_refcounts;
    // Whether clusters given back for each Qcow2DiscardType are also
    // discarded in the file; frees use free_discard_type.
    bool discard_passthrough[QCOW2_DISCARD_MAX];
    int free_discard_type;
    // Guest discards and zero writes keep the host cluster referenced.
    bool discard_no_unref;
    // Runtime options (see qcow2_update_options_prepare).
    uint64_t l2_cache_bytes;
    uint64_t refcount_cache_bytes;
    uint64_t l2_entry_size;
    int64_t cache_clean_interval;
    bool signaled_corruption;
    bool broken;  // a fatal corruption stopped all requests

    // Guest data transfers to host clusters that run without the image
    // lock; a cluster is given back only when none is running, so a freed
    // cluster is never reused under a transfer still headed for it.
    unsigned data_io_in_flight;
    CoQueue data_io_done;

    Qcow2Cache l2_cache;
    Qcow2Cache refcount_cache;
    CoMutex lock;

    // Compression jobs on the worker pool (at most QCOW2_MAX_THREADS at
    // once) and the coroutines waiting for a slot; under `lock`.
    int nb_threads;
    CoQueue thread_task_queue;

    // The options the node was opened with, for reading the image again
    // when it becomes active after another process owned it.
    YDict *open_options;

    // Where guest data lives: the image file itself, or the external data
    // file (incompatible bit 2), whose name the image records.
    BdrvChild *data_file;
    char *image_data_file;
} Qcow2State;

// The runtime options of a node, parsed (and taken out of options) but not
// yet in force: the caches, overlap checks, lazy refcounts, discard
// pass-through and the cache cleaner's interval.
typedef struct Qcow2RuntimeOpts {
    Qcow2Cache l2_cache;
    Qcow2Cache refcount_cache;
    uint64_t l2_cache_bytes;
    uint64_t refcount_cache_bytes;
    uint64_t l2_entry_size;
    int l2_slice_size;
    int overlap_check;
    bool use_lazy_refcounts;
    bool discard_passthrough[QCOW2_DISCARD_MAX];
    bool discard_no_unref;
    int64_t cache_clean_interval;
} Qcow2RuntimeOpts;
int qcow2_update_options_prepare(BlockDriverState *bs, Qcow2RuntimeOpts *r, YDict *options,
                                 int flags, Error **errp);
void qcow2_update_options_commit(BlockDriverState *bs, Qcow2RuntimeOpts *r);

// Guest data lives in an external data file: every data cluster lies at
// its guest offset there and has no reference count in the image.
static inline bool qcow2_has_data_file(BlockDriverState *bs)
{
    Qcow2State *s = (Qcow2State *)bs->opaque;
    return s->data_file && s->data_file != bs->file;
}

// Whether L2 entries carry subcluster bitmaps (16-byte entries).
static inline bool has_subclusters(const Qcow2State *s)
{
    return s->subclusters_per_cluster > 1;
}

// Bytes of one L2 entry: 16 with subcluster bitmaps, else 8.
static inline int l2_entry_bytes(const Qcow2State *s)
{
    return has_subclusters(s) ? 16 : 8;
}

// Bitmap masks of the subclusters [first, first + count) of a cluster.
static inline uint32_t qcow2_subcluster_mask(int first, int count)
{
    return count >= 32 ? UINT32_MAX << first : ((UINT32_C(1) << count) - 1) << first;
}

// To be called whenever entries of refcount_table change.
static inline void qcow2_update_max_refcount_table_index(Qcow2State *s)
{
    uint32_t i = s->refcount_table_size;
    while (i > 0 && !(s->refcount_table[i - 1] & REFT_OFFSET_MASK)) {
        i--;
    }
    s->max_refcount_table_index = i ? i - 1 : 0;
}

// Header and corruption (qcow2.cpp)
int qcow2_update_header(BlockDriverState *bs);
void qcow2_signal_corruption(BlockDriverState *bs, bool fatal, int64_t offset, int64_t size,
                             const char *fmt, ...) __attribute__((format(printf, 5, 6)));
int qcow2_validate_table(BlockDriverState *bs, uint64_t offset, uint64_t entries,
                         size_t entry_len, int64_t max_size_bytes, const char *table_name,
                         Error **errp);
int qcow2_pre_write_overlap_check(BlockDriverState *bs, int ign, int64_t offset, int64_t size);
// Whether a cluster the image's tables name at offset may be written in
// place: it starts inside the image file or right at its end. A write
// through a table that names a cluster further out would grow the file
// towards whatever offset damaged metadata holds.
bool qcow2_cluster_in_file(BlockDriverState *bs, uint64_t offset);
Qcow2ClusterType qcow2_get_cluster_type(BlockDriverState *bs, uint64_t l2_entry);
// The type of subcluster sc_index of the cluster an entry and its bitmap
// (0 without subclusters) describe.
Qcow2SubclusterType qcow2_get_subcluster_type(BlockDriverState *bs, uint64_t l2_entry,
                                              uint64_t l2_bitmap, int sc_index);
// How many subclusters from sc_from on share the type of sc_from (stored
// in *type); -EINVAL when sc_from is invalid.
int qcow2_get_subcluster_range_type(BlockDriverState *bs, uint64_t l2_entry, uint64_t l2_bitmap,
                                    int sc_from, Qcow2SubclusterType *type);

int qcow2_grow_l1_table(BlockDriverState *bs, uint64_t min_size);

// Snapshots (qcow2-snapshot.cpp)
int qcow2_read_snapshots(BlockDriverState *bs, Error **errp);
void qcow2_free_snapshots(Qcow2State *s);
int qcow2_write_snapshots(BlockDriverState *bs);
// Drops the active image's machine-state clusters (the lock held).
int qcow2_discard_vmstate(BlockDriverState *bs, uint64_t size);
int qcow2_snapshot_create(BlockDriverState *bs, InternalSnapshotInfo *sn);
int qcow2_snapshot_goto(BlockDriverState *bs, const char *snapshot_id);
int qcow2_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                          Error **errp);
int qcow2_snapshot_list(BlockDriverState *bs, InternalSnapshotInfo **psn_tab);
int qcow2_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                            Error **errp);

// Flushes the image file when *unsynced is set, and clears it.
int qcow2_sync_barrier(BlockDriverState *bs, bool *unsynced);

// Caches (qcow2-cache.cpp)
int qcow2_cache_init(Qcow2Cache *c, int entries, int64_t table_size, int64_t cluster_size);
void qcow2_cache_destroy(Qcow2Cache *c);
void qcow2_cache_drop(Qcow2Cache *c, uint64_t offset);
void qcow2_cache_clear(Qcow2Cache *c);
int qcow2_cache_get(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, bool read,
                    uint8_t **table);
void qcow2_cache_mark_dirty(Qcow2Cache *c, const uint8_t *table);
bool qcow2_cache_has_dirty(const Qcow2Cache *c);
int qcow2_cache_write(BlockDriverState *bs, Qcow2Cache *c);

// Lazy refcounts (qcow2-refcount.cpp), lock held: the dirty bit set on disk
// (written and flushed) before the first refcount update is held back;
// writing back every held table (and flushing the file) and clearing the
// bit again.
int qcow2_mark_dirty(BlockDriverState *bs);
int qcow2_write_caches(BlockDriverState *bs);
int qcow2_flush_caches(BlockDriverState *bs);
int qcow2_mark_clean(BlockDriverState *bs);

// Refcounts (qcow2-refcount.cpp)
int qcow2_get_refcount(BlockDriverState *bs, int64_t cluster_index, uint64_t *refcount);
int qcow2_update_refcount(BlockDriverState *bs, int64_t offset, int64_t length, int64_t addend);
int64_t qcow2_alloc_clusters(BlockDriverState *bs, int64_t size);
// The first run of free clusters for size bytes from the free cluster
// index on, with every refcount block that counts it made: the caller
// counts the run (qcow2_update_refcount, then qcow2_skip_allocated)
// before it gives up the image lock.
int64_t qcow2_find_free_clusters(BlockDriverState *bs, int64_t size);
// Moves the free cluster index past a run just counted when it starts there.
void qcow2_skip_allocated(BlockDriverState *bs, int64_t offset, int64_t size);
// Space for compressed data, packed behind earlier compressed data.
int64_t qcow2_alloc_bytes(BlockDriverState *bs, int size);
void qcow2_free_clusters(BlockDriverState *bs, int64_t offset, int64_t size);
int qcow2_check_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix);
// Drops refcount blocks that count no cluster (after a shrink).
int qcow2_shrink_reftable(BlockDriverState *bs);
// Progress of long amendments: work done of work in all.
typedef void Qcow2ProgressCB(BlockDriverState *bs, int64_t done, int64_t total, void *opaque);
// Rewrites every refcount in entries of 2^refcount_order bits (version 3).
int qcow2_change_refcount_order(BlockDriverState *bs, int refcount_order, Qcow2ProgressCB *cb,
                                void *opaque, Error **errp);

// Amendment from an option set (qcow2-amend.cpp), main loop.
int qcow2_amend_options(BlockDriverState *bs, YDict *opts, BlockDriverAmendStatusCB *cb,
                        void *opaque, bool force, Error **errp);

// Measurement of a new image (qcow2-measure.cpp), main loop.
struct BlockMeasureInfo *qcow2_measure(YDict *opts, BlockDriverState *in_bs, Error **errp);
// Bytes of refcount table and blocks covering clusters clusters and
// themselves; with generous_increase, room for the table to grow by half.
// The number of refcount blocks goes to *refblock_count when given.
int64_t qcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order,
                                     bool generous_increase, uint64_t *refblock_count);

// Persistent bitmaps (qcow2-bitmap.cpp), from coroutines.
bool qcow2_load_dirty_bitmaps(BlockDriverState *bs, bool *header_updated, Error **errp);
bool qcow2_store_persistent_dirty_bitmaps(BlockDriverState *bs, bool release_stored,
                                          Error **errp);
int qcow2_reopen_bitmaps_ro(BlockDriverState *bs, Error **errp);
int qcow2_reopen_bitmaps_rw(BlockDriverState *bs, Error **errp);
int qcow2_truncate_bitmaps_check(BlockDriverState *bs, Error **errp);
bool qcow2_supports_persistent_dirty_bitmap(BlockDriverState *bs);
bool qcow2_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                         uint32_t granularity, Error **errp);
int qcow2_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name, Error **errp);
// The image's bitmaps as the directory lists them (null when none).
bool qcow2_get_bitmap_info_list(BlockDriverState *bs, struct Qcow2BitmapInfoList **info_list,
                                Error **errp);
// Bytes a qcow2 image with clusters of cluster_size needs to store the
// persistent bitmaps of bs (directory, tables and every data cluster).
uint64_t qcow2_get_persistent_dirty_bitmap_size(BlockDriverState *bs, uint32_t cluster_size);
// Counts the references of the bitmaps' clusters with inc during a check.
int qcow2_check_bitmaps_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                  int (*inc)(void *opaque, int64_t offset, int64_t size),
                                  void *opaque);
