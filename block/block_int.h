// Block layer internals: nodes, the driver operations table and child links.
//
// A node (BlockDriverState) is one layer of an image stack: a protocol node
// reaches storage, a format node interprets the bytes of its "file" child and
// may read through a "backing" child. Every request runs in a coroutine and
// enters the driver through the table below; drivers never see a request
// that crosses the node's size or its request alignment.
#pragma once

#include <assert.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "block/block.h"
#include "util/coroutine.h"
#include "util/iov.h"

typedef struct YDict YDict;
typedef struct _GArray GArray;
typedef struct BlockReopenQueue BlockReopenQueue;
typedef struct BlockAIOCB BlockAIOCB;
typedef struct Transaction Transaction;
typedef void BlockCompletionFunc(void *opaque, int ret);

// What a reopen will make of one node.
typedef struct BDRVReopenState {
    BlockDriverState *bs;
    int flags;                    // the open flags it will have
    int detect_zeroes;
    bool backing_missing;         // the new options say nothing of "backing"
    BlockDriverState *old_backing_bs;  // losing its link through the reopen
    BlockDriverState *old_file_bs;
    YDict *options;               // the full new options
    YDict *explicit_options;      // the ones given for the node itself
    void *opaque;                 // the driver's prepared state
} BDRVReopenState;
typedef struct BlockdevAmendOptions BlockdevAmendOptions;
typedef struct InternalSnapshotInfo InternalSnapshotInfo;

// Per-node request limits, recomputed by bdrv_refresh_limits. Sizes are
// bytes; 0 means no limit (or no preference) for all but the request
// alignment.
typedef struct BlockLimits {
    uint32_t request_alignment;  // reads and writes must be multiples of this
    uint32_t min_mem_alignment;  // buffers must be aligned so (O_DIRECT)
    uint64_t opt_mem_alignment;  // buffers should be aligned so
    uint64_t max_transfer;       // largest read or write
    uint64_t max_hw_transfer;    // largest transfer of the device below
    uint32_t pwrite_zeroes_alignment;  // preferred zero-write alignment
    int max_iov;                 // most vector elements per request
    int max_hw_iov;              // most vector elements of the device below
    // Zoned storage (drivers with zone support fill these): the model,
    // and the zone size, number of zones, largest append (in 512-byte
    // sectors), open and active zone limits and write granularity.
    BlockZoneModel zoned;
    uint32_t zone_size;
    uint32_t nr_zones;
    uint32_t max_append_sectors;
    uint32_t max_open_zones;
    uint32_t max_active_zones;
    uint32_t write_granularity;
} BlockLimits;

// What a format reports about an image.
typedef struct BlockDriverInfo {
    int64_t cluster_size;     // 0: none
    int64_t vm_state_offset;  // where saved machine state begins (0: none)
    bool is_dirty;            // not cleanly closed
    int64_t subcluster_size;  // 0 from the driver: the cluster size
} BlockDriverInfo;

typedef enum BdrvTrackedRequestType {
    TRACKED_READ = 0,
    TRACKED_WRITE = 1,
    TRACKED_DISCARD = 2,
    TRACKED_TRUNCATE = 3,
} BdrvTrackedRequestType;

// A request in flight on a node, in the frame of the coroutine that issued
// it. A serialising request excludes every request overlapping its overlap
// range; every other request only waits for serialising ones.
typedef struct BdrvTrackedRequest {
    BlockDriverState *bs;
    int64_t offset;
    int64_t bytes;
    BdrvTrackedRequestType type;
    bool serialising;
    int64_t overlap_offset;
    int64_t overlap_bytes;
    struct BdrvTrackedRequest *next;    // in bs->tracked_requests
    struct BdrvTrackedRequest **pprev;
    Coroutine *co;
    CoQueue waiters;                        // requests waiting for this one
    struct BdrvTrackedRequest *blocked_by;  // the request this one waits for
} BdrvTrackedRequest;

typedef struct BlockNodeDriver {
    const char *format_name;
    size_t instance_size;
    bool is_format;         // interprets its "file" child
    bool protocol;          // takes a "filename"
    bool supports_backing;  // has a "backing" child
    bool is_filter;         // presents its one child unchanged

    // Probing: a score for the first bytes of a file (formats only).
    int (*bdrv_probe)(const uint8_t *buf, int buf_size, const char *filename);
    // Host device names this protocol recognises by the name alone.
    int (*bdrv_probe_device)(const char *filename);

    // File names. protocol_name: the "name:" prefix of file names this
    // driver opens (null: none). strong_runtime_opts: null-terminated
    // names of options that change what the node presents, and so belong
    // in its rebuilt options and name (a name ending in '.' is a prefix).
    const char *protocol_name;
    // File names of this protocol are URLs: the driver gets them whole,
    // "name:" prefix included, as its "filename".
    bool protocol_keeps_prefix;
    const char *const *strong_runtime_opts;
    // Fills bs->exact_filename (cleared before) from the node's state;
    // leaving it empty gives the node a "json:" name.
    void (*bdrv_refresh_filename)(BlockDriverState *bs);
    // Adds the children's options to a node's full options (target).
    void (*bdrv_gather_child_options)(BlockDriverState *bs, YDict *target,
                                      bool backing_overridden);
    // The directory relative backing names are taken from.
    char *(*bdrv_dirname)(BlockDriverState *bs, Error **errp);

    int (*bdrv_open)(BlockDriverState *bs, YDict *options, int flags, Error **errp);
    void (*bdrv_close)(BlockDriverState *bs);

    int (*bdrv_co_preadv)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YAVOIOVector *yiov, BdrvRequestFlags flags);
    int (*bdrv_co_pwritev)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                           YAVOIOVector *yiov, BdrvRequestFlags flags);
    int (*bdrv_co_pwrite_zeroes)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 BdrvRequestFlags flags);
    // Writes that store the data compressed (BDRV_REQ_WRITE_COMPRESSED).
    int (*bdrv_co_pwritev_compressed)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      YAVOIOVector *yiov);
    int (*bdrv_co_pdiscard)(BlockDriverState *bs, int64_t offset, int64_t bytes);
    // The frozen point-in-time view some filters keep of their child:
    // read, status and release of a range (empty: -ENOTSUP).
    int (*bdrv_co_preadv_snapshot)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   YAVOIOVector *yiov, size_t yiov_offset);
    int (*bdrv_co_snapshot_block_status)(BlockDriverState *bs, unsigned mode, int64_t offset,
                                         int64_t bytes, int64_t *pnum, int64_t *map,
                                         BlockDriverState **file);
    int (*bdrv_co_pdiscard_snapshot)(BlockDriverState *bs, int64_t offset, int64_t bytes);
    // Offloaded copy of bytes from src to dst, seen from the source node
    // (bs is src->bs) and from the destination node (bs is dst->bs); a
    // node that cannot copy leaves them empty (-ENOTSUP).
    int (*bdrv_co_copy_range_from)(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                   BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                   BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
    int (*bdrv_co_copy_range_to)(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                 BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                 BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
    // The whole flush of the node, done by the driver itself: when set,
    // every flush reaches it (also one with nothing written since the
    // last) and neither slot below nor the flush of the children is used.
    int (*bdrv_co_flush)(BlockDriverState *bs);
    int (*bdrv_co_flush_to_os)(BlockDriverState *bs);
    int (*bdrv_co_flush_to_disk)(BlockDriverState *bs);
    int (*bdrv_co_truncate)(BlockDriverState *bs, int64_t offset, bool exact,
                            PreallocMode prealloc, BdrvRequestFlags flags, Error **errp);
    int64_t (*bdrv_co_getlength)(BlockDriverState *bs);
    // What a range holds (BDRV_BLOCK_* bits) and for how many bytes from
    // offset (*pnum > 0); with BDRV_BLOCK_OFFSET_VALID the data lies at
    // *map in *file. mode: the BDRV_BLOCK_* bits the caller needs exactly.
    int (*bdrv_co_block_status)(BlockDriverState *bs, unsigned mode, int64_t offset,
                                int64_t bytes, int64_t *pnum, int64_t *map,
                                BlockDriverState **file);
    // Host bytes the node's storage takes; -ENOTSUP when unknown.
    int64_t (*bdrv_co_get_allocated_file_size)(BlockDriverState *bs);
    int (*bdrv_co_check)(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix);
    // Creation on an already opened protocol node (the options name it).
    int (*bdrv_co_create)(YDict *create_options, Error **errp);
    // Creation of a protocol file by name.
    int (*bdrv_co_create_file)(const char *filename, int64_t size, Error **errp);
    int (*bdrv_co_delete_file)(BlockDriverState *bs, Error **errp);
    // Sets the node's own limits over the ones the request path merged
    // from its children (bdrv_refresh_limits); an error fails the refresh.
    void (*bdrv_refresh_limits)(BlockDriverState *bs, Error **errp);
    // Fails the requests the driver is holding (waiting for a server that
    // does not answer, say); main loop.
    void (*bdrv_cancel_in_flight)(BlockDriverState *bs);
    // Device control requests: req is the host's request code, buf its
    // argument. The coroutine form is preferred; the callback form
    // returns null when it cannot start the request.
    int (*bdrv_co_ioctl)(BlockDriverState *bs, unsigned long req, void *buf);
    BlockAIOCB *(*bdrv_aio_ioctl)(BlockDriverState *bs, unsigned long req, void *buf,
                                  BlockCompletionFunc *cb, void *opaque);
    // Zoned storage, asked only of nodes whose bl.zoned is set. A report
    // fills at most *nr_zones descriptors from the zone holding offset on
    // and sets *nr_zones to their number; an append writes yiov at the
    // write pointer of the zone starting at *offset and stores where the
    // data went in *offset.
    int (*bdrv_co_zone_report)(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                               BlockZoneDescriptor *zones);
    int (*bdrv_co_zone_mgmt)(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len);
    int (*bdrv_co_zone_append)(BlockDriverState *bs, int64_t *offset, YAVOIOVector *yiov,
                               BdrvRequestFlags flags);
    int (*bdrv_get_info)(BlockDriverState *bs, BlockDriverInfo *bdi);
    // The format's own part of the image information (main loop); null
    // with *errp set on failure, or null when there is nothing.
    struct ImageInfoSpecific *(*bdrv_get_specific_info)(BlockDriverState *bs, Error **errp);
    // Amendment from an option set (main loop).
    int (*bdrv_amend_options)(BlockDriverState *bs, YDict *opts, BlockDriverAmendStatusCB *cb,
                              void *opaque, bool force, Error **errp);
    // Changes format options of the open node in place (the amend job).
    int (*bdrv_co_amend)(BlockDriverState *bs, BlockdevAmendOptions *opts, bool force,
                         Error **errp);
    // The size a new image of this format needs for the creation options
    // opts ("size" when there is no source), holding the data of in_bs
    // when given (main loop); null with *errp set on failure.
    struct BlockMeasureInfo *(*bdrv_measure)(YDict *opts, BlockDriverState *in_bs, Error **errp);

    // Internal snapshots (from coroutines, the node drained).
    int (*bdrv_snapshot_create)(BlockDriverState *bs, InternalSnapshotInfo *sn);
    int (*bdrv_snapshot_goto)(BlockDriverState *bs, const char *snapshot_id);
    int (*bdrv_snapshot_delete)(BlockDriverState *bs, const char *snapshot_id, const char *name,
                                Error **errp);
    int (*bdrv_snapshot_list)(BlockDriverState *bs, InternalSnapshotInfo **psn_tab);
    int (*bdrv_snapshot_load_tmp)(BlockDriverState *bs, const char *snapshot_id,
                                  const char *name, Error **errp);
    // Machine state kept with the snapshots, at byte pos of its area.
    int (*bdrv_co_save_vmstate)(BlockDriverState *bs, YAVOIOVector *qiov, int64_t pos);
    int (*bdrv_co_load_vmstate)(BlockDriverState *bs, YAVOIOVector *qiov, int64_t pos);

    // Dirty bitmaps kept in the image (from coroutines, except the first).
    bool (*bdrv_supports_persistent_dirty_bitmap)(BlockDriverState *bs);
    bool (*bdrv_co_can_store_new_dirty_bitmap)(BlockDriverState *bs, const char *name,
                                               uint32_t granularity, Error **errp);
    int (*bdrv_co_remove_persistent_dirty_bitmap)(BlockDriverState *bs, const char *name,
                                                  Error **errp);

    // Reopening with new options (state->options, state->flags): prepare
    // takes the options it can change out of state->options and changes
    // nothing visible; commit or abort follows (the queue's entries are
    // committed from the last to the first, then commit_post runs for
    // each). Options left in state->options must keep their values.
    int (*bdrv_reopen_prepare)(BDRVReopenState *state, BlockReopenQueue *queue, Error **errp);
    void (*bdrv_reopen_commit)(BDRVReopenState *state);
    void (*bdrv_reopen_commit_post)(BDRVReopenState *state);
    // The node's file child was replaced by another (a reopen naming a new
    // "file", or its rollback); OLD_CHILD is gone and only compared. Drivers
    // that keep the file child elsewhere in their state follow the change.
    void (*bdrv_file_replaced)(BlockDriverState *bs, BdrvChild *old_child);
    void (*bdrv_reopen_abort)(BDRVReopenState *state);
    // Fills options with the old values a reopen keeps (absent: every old
    // key missing from options is copied).
    void (*bdrv_join_options)(YDict *options, YDict *old_options);
    // Options the node may lose in a reopen (they go back to their
    // defaults); null-terminated.
    const char *const *mutable_opts;

    // The first drained section of the node begins / the last one ends
    // (main loop): the driver stops holding requests back (throttling)
    // so that the drain never waits for timers.
    void (*bdrv_drain_begin)(BlockDriverState *bs);
    void (*bdrv_drain_end)(BlockDriverState *bs);
    // Handing the image over to another process (main loop): inactivate
    // writes back what the driver holds; invalidate_cache drops what it
    // cached and reads the image again when the node becomes active.
    int (*bdrv_inactivate)(BlockDriverState *bs);
    int (*bdrv_invalidate_cache)(BlockDriverState *bs, Error **errp);

    // The node leaves its event-loop context / starts using a new one
    // (main loop, the node drained): drivers move their descriptor
    // handlers, timers and bottom halves with it.
    void (*bdrv_detach_aio_context)(BlockDriverState *bs);
    void (*bdrv_attach_aio_context)(BlockDriverState *bs, AioContext *new_context);
    // Memory that requests will use as buffers again and again (guest
    // RAM), announced so that the driver may prepare it (main loop).
    // Empty: nothing to prepare.
    bool (*bdrv_register_buf)(BlockDriverState *bs, void *host, size_t size, Error **errp);
    void (*bdrv_unregister_buf)(BlockDriverState *bs, void *host, size_t size);

    // Whether replacing `candidate` (a node below bs) by a node that
    // mirrors bs keeps what bs presents (absent: only bs itself may be
    // replaced; a filter asks its child).
    bool (*bdrv_recurse_can_replace)(BlockDriverState *bs, BlockDriverState *candidate);
    // Drivers that take any number of children add and remove them.
    void (*bdrv_add_child)(BlockDriverState *parent, BlockDriverState *child, Error **errp);
    void (*bdrv_del_child)(BlockDriverState *parent, BdrvChild *child, Error **errp);
    // Records a new backing file name (null: none) and format (null:
    // none) in the image (from a coroutine).
    int (*bdrv_co_change_backing_file)(BlockDriverState *bs, const char *backing_file,
                                       const char *backing_fmt);
    // Creation from a file name and an option set ("size=1G,..."): the
    // options the driver takes, and the creation itself (in a coroutine;
    // see block/img-create.h).
    struct YavoOptsList *create_opts;
    int (*bdrv_co_create_opts)(const struct BlockNodeDriver *drv, const char *filename,
                               struct YavoOpts *opts, Error **errp);
    // Drops all data of the image (main loop; committing empties images).
    int (*bdrv_make_empty)(BlockDriverState *bs);
    // Block sizes and geometry of the medium; absent: a filter asks its
    // child, other nodes do not know (-ENOTSUP).
    int (*bdrv_probe_blocksizes)(BlockDriverState *bs, BlockSizes *bsz);
    int (*bdrv_probe_geometry)(BlockDriverState *bs, HDGeometry *geo);
    // What the node takes from child c (of role `role`) and shares on it,
    // given what the node's own parents take (perm) and share (shared);
    // absent: bdrv_default_perms.
    void (*bdrv_child_perm)(BlockDriverState *bs, BdrvChild *c, unsigned role, uint64_t perm,
                            uint64_t shared, uint64_t *nperm, uint64_t *nshared);
    // Debugging: a parent raised a debug event (a BlkdebugEvent) on the
    // node (from its coroutine); breakpoints suspend the requests that
    // raise an event until they are resumed by tag (main loop).
    void (*bdrv_co_debug_event)(BlockDriverState *bs, int event);
    int (*bdrv_debug_breakpoint)(BlockDriverState *bs, const char *event, const char *tag);
    int (*bdrv_debug_remove_breakpoint)(BlockDriverState *bs, const char *tag);
    int (*bdrv_debug_resume)(BlockDriverState *bs, const char *tag);
    bool (*bdrv_debug_is_suspended)(BlockDriverState *bs, const char *tag);
} BlockNodeDriver;

// What a child is to its parent.
enum {
    BDRV_CHILD_DATA = 0x01,      // guest data
    BDRV_CHILD_METADATA = 0x02,  // format metadata
    BDRV_CHILD_FILTERED = 0x04,  // presented unchanged by a filter (or a backend)
    BDRV_CHILD_COW = 0x08,       // backing file for copy-on-write
    BDRV_CHILD_PRIMARY = 0x10,
    BDRV_CHILD_IMAGE = BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_PRIMARY,
};

// A link from a parent node (or backend) to a child node.
struct BdrvChild {
    BlockDriverState *bs;
    char *name;             // "file", "backing", "root"
    BlockDriverState *parent;  // null for a backend's root link
    unsigned role;          // BDRV_CHILD_* bits
    uint64_t perm;          // BLK_PERM_* bits taken
    uint64_t shared_perm;   // BLK_PERM_* bits others may take
    char *parent_desc;      // how a non-node parent names itself in messages
    BdrvChild *next;        // in the parent's list of children
    BdrvChild *next_parent; // in the child's list of parents
    bool quiesced_parent;   // the parent was told to stop for a drain of bs
    // The link may not change while a user depends on the chain below it
    // (see bdrv_freeze_backing_chain).
    bool frozen;
    // Replacing bs leaves this link where it is (a job's own links).
    bool stay_at_node;
    // A root link that belongs to no backend (a block job's) may follow
    // drains of its node through these; null for the others.
    const struct BdrvRootParentOps *root_ops;
    void *root_opaque;
};

typedef struct BdrvRootParentOps {
    void (*drained_begin)(BdrvChild *c);
    void (*drained_end)(BdrvChild *c);
    bool (*drained_poll)(BdrvChild *c);  // true while the parent is busy
} BdrvRootParentOps;

struct BlockDriverState {
    const BlockNodeDriver *drv;
    void *opaque;
    int open_flags;
    bool read_only;
    bool force_share;          // "force-share": children share everything
    // Put into the graph by the system (a job's filter), not by the user:
    // walks that look for what the user set up pass over it, and it takes
    // its names from its only child.
    bool implicit;
    char node_name[32];
    // The user-visible name: exact_filename when there is one, else
    // "json:" and full_open_options. exact_filename: a plain name that
    // alone opens this node again, or empty. full_open_options: options
    // that open this node tree again (see bdrv_refresh_filename).
    char filename[4096];
    char exact_filename[4096];
    YDict *full_open_options;
    char backing_file[260];    // name recorded in the image
    // The backing name the node opens by itself (the resolved name of the
    // backing node it opened); the backing was overridden when the
    // backing node's name differs.
    char auto_backing_file[4096];
    char backing_format[16];
    int64_t total_sectors;     // cached size in 512-byte sectors
    BlockLimits bl;
    // Request flags the driver's writes and zero writes honour themselves
    // (set by its open); the request path emulates BDRV_REQ_FUA for the
    // others with a flush after the write.
    int supported_write_flags;
    int supported_zero_flags;

    BdrvChild *file;
    BdrvChild *backing;
    BdrvChild *children;
    BdrvChild *parents;

    int refcnt;
    unsigned in_flight;        // requests not yet completed
    unsigned quiesce_counter;  // drained sections in progress
    CoQueue drain_waiters;     // requests waiting for the end of a drain
    // Requests in flight, newest first, and the lock that guards the list
    // (never held while a coroutine sleeps).
    BdrvTrackedRequest *tracked_requests;
    YavoMutex request_lock;
    unsigned serialising_count;  // tracked requests that are serialising
    int copy_on_read;            // users that asked for copy-on-read

    // The options the node was opened (or last reopened) with: every
    // option given or inherited, and the ones the user gave for this node
    // itself. Neither holds the keys of its children.
    YDict *options;
    YDict *explicit_options;

    // Set while a reopen decides: 1 read-only, 0 read-write, -1 none.
    int reopen_read_only;
    // The parent that opened this node for itself (it takes the parent's
    // read-only setting along), or null.
    BlockDriverState *inherits_from;

    // Dirty bitmaps of the node, newest first.
    struct BdrvDirtyBitmap *dirty_bitmaps;

    uint64_t wr_highest_offset;
    // Moves (atomically) whenever a change of the node's data completes.
    uint64_t write_generation;
    // One flush at a time passes the gate (guarded by request_lock); the
    // others wait in line. flushed_generation is the write generation the
    // last successful flush covered.
    bool flush_active;
    CoQueue flush_waiters;
    uint64_t flushed_generation;
    uint64_t write_threshold_offset;  // 0: none; see bdrv_write_threshold_*
    // Writes of all-zero data become zero writes: 0 off, 1 on, 2 unmap
    // (the zero write may also deallocate).
    int detect_zeroes;
    // The format was chosen by probing the file, not given.
    bool probed;
    BlockDriverState *next_named;  // in the list of all nodes

    // The event-loop context in which the node's requests run (the main
    // context unless moved) and the callbacks told when it changes.
    AioContext *aio_context;
    struct BdrvAioNotifier *aio_notifiers;
    bool walking_aio_notifiers;
    // Per operation kind, the reasons that forbid it, newest first.
    struct BdrvOpBlocker *op_blockers[BLOCK_OP_TYPE_MAX];
    // What this node blocks on its backing node while the link exists.
    Error *backing_blocker;
    // Links to this node may never be frozen.
    bool never_freeze;
    // Block-status cache of a node without children: one range
    // [bsc_start, bsc_end) known to hold data at the same offset in the
    // node, valid when bsc_valid. Guarded by bsc_lock (a spin lock, 0 when
    // free, held for a few instructions); see bdrv_bsc_is_data.
    int bsc_lock;
    bool bsc_valid;
    int64_t bsc_start;
    int64_t bsc_end;
};

// The backing link's blocker: made and applied to the backing node when a
// COW link gets its node, lifted and freed when the link leaves it.
void bdrv_backing_blocker_attach(BdrvChild *c);
void bdrv_backing_blocker_detach(BdrvChild *c);


// Permission recomputation below a list of nodes; the links changed are
// recorded in undo (a GArray made by bdrv_perm_undo_new) so that
// bdrv_perm_rollback can put them back.
GArray *bdrv_perm_undo_new(void);
int bdrv_list_refresh_perms(BlockDriverState **nodes, int n, GArray *undo, Error **errp);
void bdrv_perm_rollback(GArray *undo);
// Points the "file" or "backing" link of parent at child (null: no link),
// without recomputing permissions; the link takes a reference on child.
// The old child (null if none) is returned with the reference its link
// held, for the caller to drop.
BlockDriverState *bdrv_set_file_or_backing_noperm(BlockDriverState *parent, bool is_backing,
                                                  BlockDriverState *child);
// Whether bs is below root (or is root).
bool bdrv_subtree_contains(BlockDriverState *root, BlockDriverState *bs);
// The options a node's flags stand for ("cache.direct", "cache.no-flush",
// "read-only", "auto-read-only"), each added only when absent.
void bdrv_update_options_from_flags(YDict *options, int flags);

// Queues a child with what it inherits from its parent (role: its
// BDRV_CHILD_* bits; parent_options null for a node queued for itself).
BlockReopenQueue *bdrv_reopen_queue_child(BlockReopenQueue *q, BlockDriverState *bs,
                                          YDict *options, unsigned role, bool parent_is_format,
                                          YDict *parent_options, int parent_flags,
                                          bool keep_old_opts);
// Copies into options the old values a reopen keeps (the driver's
// bdrv_join_options, else every key missing from options).
void bdrv_join_options(BlockDriverState *bs, YDict *options, YDict *old_options);
// Applies "file" or "backing" of a reopen's options (a node name, or null
// for "backing") as a link change the queue undoes on abort.
int bdrv_reopen_parse_file_or_backing(BDRVReopenState *state, bool is_backing,
                                      BlockReopenQueue *q, Error **errp);

void bdrv_register(const BlockNodeDriver *drv);
// Raises a debug event (BlkdebugEvent) on the node a child link leads
// to (from a coroutine); nothing without a node or a driver that wants it.
void bdrv_co_debug_event(BlockDriverState *bs, int event);
#define BLKDBG_CO_EVENT(child, evt)                                                   \
    do {                                                                              \
        if (child) {                                                                  \
            bdrv_co_debug_event((child)->bs, (evt));                                  \
        }                                                                             \
    } while (0)
// Breakpoints on the first node at or below bs (through "file" and
// filtered links) whose driver keeps them: -ENOTSUP when there is none.
int bdrv_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag);
int bdrv_debug_remove_breakpoint(BlockDriverState *bs, const char *tag);
int bdrv_debug_resume(BlockDriverState *bs, const char *tag);
bool bdrv_debug_is_suspended(BlockDriverState *bs, const char *tag);
// Opens a node of a driver that is not registered (a job's own filter),
// without children: the caller links them (bdrv_append).
BlockDriverState *bdrv_new_open_driver(const BlockNodeDriver *drv, const char *node_name, int flags,
                                       Error **errp);
// The format whose probe scores the first bytes of an image highest; raw
// when no format claims them.
const BlockNodeDriver *bdrv_probe_buf(const uint8_t *buf, int len, const char *filename);
// The protocol of the host device the name stands for, or null.
const BlockNodeDriver *bdrv_probe_device(const char *filename);
const BlockNodeDriver *bdrv_find_format(const char *name);
// Whether the whitelist allows the driver (for read-only use: either
// list); always true when both lists are empty.
bool bdrv_is_whitelisted(const BlockNodeDriver *drv, bool read_only);
// The measurement of drv for a new image (see bdrv_measure in the table).
struct BlockMeasureInfo *bdrv_measure(const BlockNodeDriver *drv, YDict *opts,
                                      BlockDriverState *in_bs, Error **errp);
// A size option of a measurement or creation option set: a number, or a
// string with an optional unit suffix; def when absent.
int64_t bdrv_measure_opt_size(YDict *opts, const char *key, int64_t def, Error **errp);

// Opens a child from options[key] (a node name or a dictionary of options) or
// from the flattened "key.*" options; null with *errp unset when it is
// optional and absent.
BdrvChild *bdrv_open_child(const char *filename, YDict *options, const char *key,
                           BlockDriverState *parent, bool optional, int flags, Error **errp);
// The same with the child's role given (BDRV_CHILD_* bits) instead of the
// one its name and the parent's kind imply.
BdrvChild *bdrv_open_child_role(const char *filename, YDict *options, const char *key,
                                BlockDriverState *parent, unsigned role, bool optional, int flags,
                                Error **errp);
// The permissions a node takes on a child of that role by default.
void bdrv_default_perms(const BlockDriverState *bs, unsigned role, uint64_t perm,
                        uint64_t shared, uint64_t *nperm, uint64_t *nshared);
void bdrv_unref_child(BlockDriverState *parent, BdrvChild *child);
// Opens the backing file of bs from parent_options[bdref_key] (a node
// name or options) and the "bdref_key.*" options, or else the name the
// image records (relative to the image, in its recorded format); nothing
// when there is neither. Errors start with "Could not open backing file: ".
int bdrv_open_backing_file(BlockDriverState *bs, YDict *parent_options, const char *bdref_key,
                           Error **errp);
// A read-write node opened with auto-read-only becomes read-only (0); for
// any other writable node the result is -EACCES with errmsg (default
// "Image is read-only"). For drivers whose read-write open was refused.
int bdrv_apply_auto_read_only(BlockDriverState *bs, const char *errmsg, Error **errp);

// Child request helpers (from coroutines).
int bdrv_co_pread(BdrvChild *child, int64_t offset, int64_t bytes, void *buf,
                  BdrvRequestFlags flags);
int bdrv_co_pwrite(BdrvChild *child, int64_t offset, int64_t bytes, const void *buf,
                   BdrvRequestFlags flags);
int bdrv_co_preadv(BdrvChild *child, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                   BdrvRequestFlags flags);
int bdrv_co_pwritev(BdrvChild *child, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                    BdrvRequestFlags flags);
int bdrv_co_pwrite_zeroes(BdrvChild *child, int64_t offset, int64_t bytes,
                          BdrvRequestFlags flags);
int bdrv_co_pdiscard(BdrvChild *child, int64_t offset, int64_t bytes);
// Copies bytes from src to dst without passing the data through the
// caller, when every node on both sides can (-ENOTSUP otherwise: the
// caller copies through a buffer). The _from form asks the source side
// first, which hands the copy on until a node passes it to the
// destination side (_to). A zero write in write_flags writes zeroes on the
// destination without touching the source.
int bdrv_co_copy_range(BdrvChild *src, int64_t src_offset, BdrvChild *dst, int64_t dst_offset,
                       int64_t bytes, BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
int bdrv_co_copy_range_from(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                            int64_t dst_offset, int64_t bytes, BdrvRequestFlags read_flags,
                            BdrvRequestFlags write_flags);
int bdrv_co_copy_range_to(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                          int64_t dst_offset, int64_t bytes, BdrvRequestFlags read_flags,
                          BdrvRequestFlags write_flags);
int bdrv_co_flush(BlockDriverState *bs);
// Device control and zone operations (see the driver's slots): -ENOTSUP
// when the node's driver cannot do them (zones: or the node is not zoned).
int bdrv_co_ioctl(BlockDriverState *bs, unsigned long req, void *buf);
int bdrv_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                        BlockZoneDescriptor *zones);
int bdrv_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len);
int bdrv_co_zone_append(BlockDriverState *bs, int64_t *offset, YAVOIOVector *yiov,
                        BdrvRequestFlags flags);
// Asks the driver to fail the requests it holds (main loop).
void bdrv_cancel_in_flight(BlockDriverState *bs);
// The frozen view of a filter that keeps one (see the driver's slots):
// -ENOMEDIUM without a driver, -ENOTSUP when it keeps none.
int bdrv_co_preadv_snapshot(BdrvChild *child, int64_t offset, int64_t bytes,
                            YAVOIOVector *yiov, size_t yiov_offset);
int bdrv_co_snapshot_block_status(BlockDriverState *bs, unsigned mode, int64_t offset,
                                  int64_t bytes, int64_t *pnum, int64_t *map,
                                  BlockDriverState **file);
int bdrv_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes);
// Recomputes bs->bl (main loop): defaults, the limits of the children that
// hold data (data, filtered, backing), then the driver's own. A driver
// error or too large a request alignment fails it (-EINVAL) and leaves
// what was computed so far.
// With a transaction, an abort of it puts the old limits back.
int bdrv_refresh_limits(BlockDriverState *bs, Transaction *tran, Error **errp);
int bdrv_co_truncate(BdrvChild *child, int64_t offset, bool exact, PreallocMode prealloc,
                     BdrvRequestFlags flags, Error **errp);
int64_t bdrv_co_getlength(BlockDriverState *bs);

// A filter's child; the child of a filter or the backing file of a format.
BdrvChild *bdrv_filter_child(BlockDriverState *bs);
BdrvChild *bdrv_filter_or_cow_child(BlockDriverState *bs);

// The block-status cache of a node (any thread): whether the cached data
// range covers offset, with *pnum the bytes from there to its end; the
// range [offset, offset + bytes) becomes the cached one; the cache is
// dropped when it overlaps [offset, offset + bytes) (zero writes,
// discards, size changes).
bool bdrv_bsc_is_data(BlockDriverState *bs, int64_t offset, int64_t *pnum);
void bdrv_bsc_fill(BlockDriverState *bs, int64_t offset, int64_t bytes);
void bdrv_bsc_invalidate_range(BlockDriverState *bs, int64_t offset, int64_t bytes);

// Block status from a coroutine (see bdrv_block_status); with a base the
// chain above it, include_base counting it in; depth: layers asked.
int bdrv_co_common_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                      bool include_base, unsigned mode, int64_t offset,
                                      int64_t bytes, int64_t *pnum, int64_t *map,
                                      BlockDriverState **file, int *depth);
// Precise status over the chain from bs down to base (excluded; null:
// the end), and the depth of the layer that defines the first *pnum bytes
// (0: none above base, or up to it with include_base); see block.h.
int bdrv_co_block_status_above(BlockDriverState *bs, BlockDriverState *base, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map,
                               BlockDriverState **file);
int bdrv_co_is_allocated_above(BlockDriverState *top, BlockDriverState *base,
                               bool include_base, int64_t offset, int64_t bytes, int64_t *pnum);

// All nodes in the order they were opened: the first after bs (null: the
// first).
BlockDriverState *bdrv_next_node(BlockDriverState *bs);

// Nodes added by the monitor, in order: the first after bs (null: the first).
BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *bs);

void bdrv_inc_in_flight(BlockDriverState *bs);
void bdrv_dec_in_flight(BlockDriverState *bs);

// Tracked requests (from coroutines). begin/end bracket a request; a
// serialising request waits for every overlapping one and makes every
// later overlapping request wait for it.
void bdrv_init_request_tracking(BlockDriverState *bs);
void tracked_request_begin(BdrvTrackedRequest *req, BlockDriverState *bs, int64_t offset,
                           int64_t bytes, BdrvTrackedRequestType type);
void tracked_request_end(BdrvTrackedRequest *req);
// Widens the overlap range to align and waits for conflicts.
void bdrv_make_request_serialising(BdrvTrackedRequest *req, uint64_t align);
void bdrv_wait_serialising_requests(BdrvTrackedRequest *req);
// The first overlapping request req must wait for, or null (request_lock
// held).
BdrvTrackedRequest *bdrv_find_conflicting_request(BdrvTrackedRequest *req);
// The request of bs that the calling coroutine owns, or null.
BdrvTrackedRequest *bdrv_co_get_self_request(BlockDriverState *bs);

// While a node has copy-on-read users, every read of it copies what it
// reads from below into the node.
void bdrv_enable_copy_on_read(BlockDriverState *bs);
void bdrv_disable_copy_on_read(BlockDriverState *bs);

// Cluster information of a node (filters ask their child): zero-filled,
// subcluster size defaulted to the cluster size; -ENOTSUP without it.
int bdrv_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi);
// The range widened to whole subclusters of bs; unchanged without them.
void bdrv_round_to_subclusters(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               int64_t *align_offset, int64_t *align_bytes);

// The write threshold of a node (0: none): the first write ending beyond
// it raises BLOCK_WRITE_THRESHOLD and switches it off.
uint64_t bdrv_write_threshold_get(const BlockDriverState *bs);
void bdrv_write_threshold_set(BlockDriverState *bs, uint64_t threshold_bytes);
void bdrv_write_threshold_check_write(BlockDriverState *bs, int64_t offset, int64_t bytes);

// Global drained sections (every node); nodes opened while they are open
// begin bdrv_drain_all_sections() sections of their own.
void bdrv_drain_all_begin_nopoll(void);
int bdrv_drain_all_sections(void);

// Drained sections without polling (main loop).
void bdrv_do_drained_begin_quiesce(BlockDriverState *bs);
void bdrv_do_drained_end(BlockDriverState *bs);
// One parent link quiesced for a drain of its child, and released; graph
// changes keep links in step with the drained state of their child.
void bdrv_parent_drained_begin_single(BdrvChild *c);
void bdrv_parent_drained_end_single(BdrvChild *c);
// A backend's root link quiesced by a drain of its node, and released.
void blk_root_drained_begin(BdrvChild *root);
void blk_root_drained_end(BdrvChild *root);
// Whether the backend of a drained root link still has requests on their
// way (or its device says it is busy).
bool blk_root_drained_poll(BdrvChild *root);
// How a backend's root link names its backend in messages ("block device
// 'NAME'", by the device's id or path when it has no name, or "an unnamed
// block device"); null for a link that is no backend's root. A new string.
char *blk_root_get_parent_desc(BdrvChild *root);
// The root node of a backend changed its size: its device is told.
void blk_root_resize(BdrvChild *root);

// Runs fn(opaque) in a coroutine and polls the main context until it ends;
// called directly when already in a coroutine.
void bdrv_run_co(void (*fn)(void *opaque), void *opaque, bool *done);
// The same for a request of a node: the coroutine runs in the node's
// event-loop context (an I/O thread's when the node was moved there) while
// the caller polls its own; the result is back in the caller's thread.
void bdrv_run_co_in(BlockDriverState *bs, void (*fn)(void *opaque), void *opaque, bool *done);

void bdrv_null_init(void);
// The registered driver whose protocol_name is PROTO, or null.
const BlockNodeDriver *bdrv_find_protocol_driver(const char *proto);
void bdrv_file_init(void);
void bdrv_raw_init(void);
void bdrv_throttle_init(void);
void bdrv_blkreplay_init(void);
void bdrv_cbw_init(void);
void bdrv_copy_on_read_init(void);
void bdrv_blkdebug_init(void);
void bdrv_qcow2_init(void);
