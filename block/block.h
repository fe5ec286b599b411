// The block layer's public interface: opening and closing nodes, synchronous
// I/O on nodes, image checks and creation.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct BlockDriverState BlockDriverState;
typedef struct BdrvChild BdrvChild;
typedef struct Error Error;
typedef struct YDict YDict;
typedef struct YavoOptsList YavoOptsList;

// Flags of bdrv_open.
enum {
    BDRV_O_NO_SHARE = 0x0001,
    BDRV_O_RDWR = 0x0002,
    BDRV_O_RESIZE = 0x0004,
    BDRV_O_SNAPSHOT = 0x0008,   // writes go to a temporary overlay
    BDRV_O_TEMPORARY = 0x0010,  // the image file is deleted when closed
    BDRV_O_NOCACHE = 0x0020,
    BDRV_O_COPY_ON_READ = 0x0400,  // reads copy backing data into the node
    BDRV_O_NO_BACKING = 0x0100,
    BDRV_O_NO_FLUSH = 0x0200,
    BDRV_O_UNMAP = 0x4000,      // discard requests reach the storage
    BDRV_O_INACTIVE = 0x0800,   // another process owns the image (migration)
    BDRV_O_NATIVE_AIO = 0x0080,
    BDRV_O_PROTOCOL = 0x8000,
    BDRV_O_NO_IO = 0x10000,
    BDRV_O_CHECK = 0x1000,
    BDRV_O_AUTO_RDONLY = 0x20000,  // fall back to read-only when read-write is refused
};

// What a parent takes from a node and what it lets other parents take.
enum {
    BLK_PERM_CONSISTENT_READ = 0x1,
    BLK_PERM_WRITE = 0x2,
    BLK_PERM_WRITE_UNCHANGED = 0x4,
    BLK_PERM_RESIZE = 0x8,
    BLK_PERM_ALL = 0xf,
};

typedef enum BdrvRequestFlags {
    BDRV_REQ_NONE = 0,
    BDRV_REQ_COPY_ON_READ = 0x1,  // copy what a read finds below into the node
    BDRV_REQ_ZERO_WRITE = 0x2,    // write zeroes; no data buffer
    BDRV_REQ_FUA = 0x10,
    BDRV_REQ_MAY_UNMAP = 0x4,
    BDRV_REQ_WRITE_COMPRESSED = 0x20,  // whole clusters, to unallocated ones
    BDRV_REQ_WRITE_UNCHANGED = 0x40,   // readers see the same data afterwards
    BDRV_REQ_SERIALISING = 0x80,       // no overlapping request runs meanwhile
    BDRV_REQ_NO_FALLBACK = 0x100,
    BDRV_REQ_PREFETCH = 0x200,         // copy-on-read without returning data
    BDRV_REQ_NO_WAIT = 0x400,          // serialising: -EBUSY instead of waiting
    // Part of a device request its backend already counted as started
    // (blk_co_start_request): never waits while the backend is quiesced.
    BDRV_REQ_ALREADY_STARTED = 0x800,
    // A read whose caller has other requests in flight: the file driver
    // moves a large one on the worker pool rather than copying it from the
    // page cache in the event loop, so that such reads overlap.
    BDRV_REQ_PREFER_POOL = 0x1000,
} BdrvRequestFlags;

// Zoned storage: a device divided into zones that are written from their
// start, at a write pointer.
typedef enum BlockZoneModel {
    BLK_Z_NONE = 0,  // not zoned: zone operations are refused
    BLK_Z_HM = 1,    // host-managed
    BLK_Z_HA = 2,    // host-aware
} BlockZoneModel;

typedef enum BlockZoneOp {
    BLK_ZO_OPEN = 0,
    BLK_ZO_CLOSE = 1,
    BLK_ZO_FINISH = 2,
    BLK_ZO_RESET = 3,
} BlockZoneOp;

typedef enum BlockZoneType {
    BLK_ZT_CONV = 1,  // conventional: written anywhere
    BLK_ZT_SWR = 2,   // sequential write required
    BLK_ZT_SWP = 3,   // sequential write preferred
} BlockZoneType;

typedef enum BlockZoneState {
    BLK_ZS_NOT_WP = 0,
    BLK_ZS_EMPTY = 1,
    BLK_ZS_IOPEN = 2,
    BLK_ZS_EOPEN = 3,
    BLK_ZS_CLOSED = 4,
    BLK_ZS_RDONLY = 0xd,
    BLK_ZS_FULL = 0xe,
    BLK_ZS_OFFLINE = 0xf,
} BlockZoneState;

// One zone as a zone report describes it; positions and sizes in bytes.
typedef struct BlockZoneDescriptor {
    uint64_t start;
    uint64_t length;
    uint64_t cap;  // the writable part of the zone
    uint64_t wp;   // the write pointer
    BlockZoneType type;
    BlockZoneState state;
} BlockZoneDescriptor;

// The same enumeration as the generated machine-protocol record.
#ifndef YAPI_PREALLOC_MODE_DEFINED
#define YAPI_PREALLOC_MODE_DEFINED 1
typedef enum PreallocMode {
    PREALLOC_MODE_OFF = 0,
    PREALLOC_MODE_METADATA = 1,
    PREALLOC_MODE_FALLOC = 2,
    PREALLOC_MODE_FULL = 3,
    PREALLOC_MODE__MAX = 4,
} PreallocMode;
#endif

typedef enum BdrvCheckMode {
    BDRV_FIX_LEAKS = 1,
    BDRV_FIX_ERRORS = 2,
} BdrvCheckMode;

typedef struct BdrvCheckResult {
    int corruptions;
    int leaks;
    int check_errors;
    int corruptions_fixed;
    int leaks_fixed;
    int64_t image_end_offset;
    struct {
        uint64_t total_clusters;
        uint64_t allocated_clusters;
        uint64_t fragmented_clusters;
        uint64_t compressed_clusters;
    } bfi;
} BdrvCheckResult;

// Registers the built-in drivers; safe to call more than once.
void bdrv_init(void);
// The same, with the format whitelist in force (the system emulator).
void bdrv_init_with_whitelist(void);
bool bdrv_uses_whitelist(void);
// Calls it once per distinct format name, in byte order; with the
// whitelist in force, only formats it allows for that use.
void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque,
                         bool read_only);
// Replaces the built-in whitelists (null-terminated name lists; null:
// empty) so that tests can check their effect; they are in force from the
// next bdrv_init_with_whitelist() on.
void bdrv_set_format_whitelist_for_test(const char *const *rw, const char *const *ro);

// Opens a node from options (consumed: the reference is taken). "driver"
// names the driver; protocol drivers take "filename"; format drivers take
// "file" (a node name or a dictionary) and, when they support it,
// "backing" (a node name, a dictionary or null). Flags: BDRV_O_*.
BlockDriverState *bdrv_open(const char *filename, YDict *options, int flags, Error **errp);
void bdrv_ref(BlockDriverState *bs);
void bdrv_unref(BlockDriverState *bs);

BlockDriverState *bdrv_find_node(const char *node_name);
// The node a backend (by DEVICE name) holds, else the node called NODE_NAME;
// an error names both when neither exists, or the backend when it is empty.
BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp);
const char *bdrv_get_node_name(const BlockDriverState *bs);
const char *bdrv_get_format_name(const BlockDriverState *bs);
BlockDriverState *bdrv_file_bs(BlockDriverState *bs);
BlockDriverState *bdrv_backing_bs(BlockDriverState *bs);
bool bdrv_is_read_only(const BlockDriverState *bs);
int bdrv_parent_count(const BlockDriverState *bs);

// Permissions: the names of a set of bits joined by ", " (caller frees),
// what a node's parents take and share together, and a new computation
// over the node and everything below it. A failed refresh changes nothing.
char *bdrv_perm_names(uint64_t perm);
void bdrv_get_cumulative_perm(const BlockDriverState *bs, uint64_t *perm, uint64_t *shared);
int bdrv_refresh_perms(BlockDriverState *bs, Error **errp);
// Reopening nodes with new options. A queue holds the nodes to change and
// every child that inherits its options from one of them; it begins a
// drained section of every node when made and ends it when freed. With
// keep_old_opts the node keeps the options not given anew, else they go
// back to their defaults (where the driver allows it). options (taken
// over) may be null.
typedef struct BlockReopenQueue BlockReopenQueue;
BlockReopenQueue *bdrv_reopen_queue(BlockReopenQueue *q, BlockDriverState *bs, YDict *options,
                                    bool keep_old_opts);
// Reopens every node of the queue (which it frees): all or nothing.
int bdrv_reopen_multiple(BlockReopenQueue *q, Error **errp);
void bdrv_reopen_queue_free(BlockReopenQueue *q);
int bdrv_reopen(BlockDriverState *bs, YDict *opts, bool keep_old_opts, Error **errp);
// Switches a node (and the children it opened for itself) between
// read-only and read-write; refused while a parent writes to it.
int bdrv_reopen_set_read_only(BlockDriverState *bs, bool read_only, Error **errp);
// The "discard" option ("ignore"/"off" or "unmap"/"on") on flags; false
// for another value.
bool bdrv_parse_discard_flags(const char *mode, int *flags);
// The "detect-zeroes" option ("off" 0, "on" 1, "unmap" 2), taken out of
// options (absent: off); -1 with the error set for a bad value, or for
// "unmap" without BDRV_O_UNMAP in flags.
int bdrv_parse_detect_zeroes(YDict *options, int flags, Error **errp);
// The options every node takes whatever its driver ("bdrv_common"), as
// the command-line options query lists them for "-drive".
extern YavoOptsList bdrv_runtime_opts;

// Puts bs_new on top of bs_top: every parent of bs_top uses bs_new, whose
// backing file bs_top becomes. All or nothing (permissions are checked for
// the new graph). bs_new must have no backing file.
int bdrv_append(BlockDriverState *bs_new, BlockDriverState *bs_top, Error **errp);
// The inverse: the overlay's backing node takes its parents back.
void bdrv_remove_overlay(BlockDriverState *overlay);

// Backing chains. Filters are skipped; a node's COW child is its backing
// file. bdrv_find_overlay gives the node right above `node` in active's
// chain; bdrv_find_base the bottom of the chain; bdrv_find_backing_image
// the backing node recorded under `name` (relative names resolved against
// the overlay's directory).
BlockDriverState *bdrv_skip_filters(BlockDriverState *bs);
// Passes only over the filters the system put in (implicit nodes): the
// first node the user set up at or below bs (null for null).
BlockDriverState *bdrv_skip_implicit_filters(BlockDriverState *bs);
BlockDriverState *bdrv_backing_chain_next(BlockDriverState *bs);
bool bdrv_chain_contains(BlockDriverState *top, BlockDriverState *base);
BlockDriverState *bdrv_find_overlay(BlockDriverState *active, BlockDriverState *node);
BlockDriverState *bdrv_find_base(BlockDriverState *bs);
BlockDriverState *bdrv_find_backing_image(BlockDriverState *bs, const char *name);

// Block status flags.
enum {
    BDRV_BLOCK_DATA = 0x01,          // reads come from this layer's storage
    BDRV_BLOCK_ZERO = 0x02,          // reads as zeroes
    BDRV_BLOCK_OFFSET_VALID = 0x04,  // *map is where the data lies in *file
    BDRV_BLOCK_RAW = 0x08,           // ask *file at *map (drivers only)
    BDRV_BLOCK_ALLOCATED = 0x10,     // defined by this layer, not a backing file
    BDRV_BLOCK_EOF = 0x20,           // the range reaches the end of the node
    BDRV_BLOCK_RECURSE = 0x40,       // *file may know of zeroes (drivers only)
    BDRV_BLOCK_COMPRESSED = 0x80,
    // Query modes: what the caller needs exactly.
    BDRV_BLOCK_MODE_ZERO = 2,
    BDRV_BLOCK_MODE_ALLOCATION = 16,
    BDRV_BLOCK_MODE_PRECISE = 6,
};

// The status of a range of one node (precise): flags, or a negative errno
// value; *pnum bytes from offset share it (0 only at or past the end).
// map and file may be null.
int bdrv_block_status(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum,
                      int64_t *map, BlockDriverState **file);
// The same over the chain from bs down to base (excluded; null: the end).
int bdrv_block_status_above(BlockDriverState *bs, BlockDriverState *base, int64_t offset,
                            int64_t bytes, int64_t *pnum, int64_t *map, BlockDriverState **file);
// 1 when the first *pnum bytes are defined by bs itself, 0 when not.
int bdrv_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum);
// The depth (1 for top) of the layer defining the first *pnum bytes, 0
// when no layer above base (or up to it, with include_base) does.
int bdrv_is_allocated_above(BlockDriverState *top, BlockDriverState *base, bool include_base,
                            int64_t offset, int64_t bytes, int64_t *pnum);

// Operations that a user of a node may forbid while it needs the node as
// it is (a job, a backing link). Each kind keeps a list of reasons.
typedef enum BlockOpType {
    BLOCK_OP_TYPE_BACKUP_SOURCE,
    BLOCK_OP_TYPE_BACKUP_TARGET,
    BLOCK_OP_TYPE_CHANGE,  // change of the backing file name
    BLOCK_OP_TYPE_COMMIT_SOURCE,
    BLOCK_OP_TYPE_COMMIT_TARGET,
    BLOCK_OP_TYPE_DRIVE_DEL,
    BLOCK_OP_TYPE_EJECT,
    BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT,
    BLOCK_OP_TYPE_INTERNAL_SNAPSHOT,
    BLOCK_OP_TYPE_INTERNAL_SNAPSHOT_DELETE,
    BLOCK_OP_TYPE_MIRROR_SOURCE,
    BLOCK_OP_TYPE_MIRROR_TARGET,
    BLOCK_OP_TYPE_RESIZE,
    BLOCK_OP_TYPE_STREAM,
    BLOCK_OP_TYPE_REPLACE,
    BLOCK_OP_TYPE_MAX,
} BlockOpType;

// True, with "Node '<name>' is busy: <newest reason>" in *errp, when a
// reason blocks the operation kind on the node.
bool bdrv_op_is_blocked(BlockDriverState *bs, BlockOpType op, Error **errp);
// Adds a reason (newest first; the caller keeps it) / removes every entry
// of that reason.
void bdrv_op_block(BlockDriverState *bs, BlockOpType op, Error *reason);
void bdrv_op_unblock(BlockDriverState *bs, BlockOpType op, Error *reason);
void bdrv_op_block_all(BlockDriverState *bs, Error *reason);
void bdrv_op_unblock_all(BlockDriverState *bs, Error *reason);
bool bdrv_op_blocker_is_empty(BlockDriverState *bs);

// Announces [host, host + size) as memory requests will use as buffers:
// the node's driver first, then every child; on a refusal the ones that
// took it are told again and the answer is false (main loop).
bool bdrv_register_buf(BlockDriverState *bs, void *host, size_t size, Error **errp);
void bdrv_unregister_buf(BlockDriverState *bs, void *host, size_t size);

// Commits the node's data into its backing image and empties the node
// (synchronous, main loop): 0, or -ENOMEDIUM without a driver, -ENOTSUP
// without a backing image, -EBUSY when blocked, -EACCES when the backing
// image cannot be written, or the failing request's error.
int bdrv_commit(BlockDriverState *bs);

// Synchronous operations (outside coroutines; they poll the main loop).
int64_t bdrv_getlength(BlockDriverState *bs);
int bdrv_pread(BlockDriverState *bs, int64_t offset, int64_t bytes, void *buf);
int bdrv_pwrite(BlockDriverState *bs, int64_t offset, int64_t bytes, const void *buf);
int bdrv_flush(BlockDriverState *bs);
int bdrv_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                  Error **errp);
int bdrv_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix);
// Waits until no request of the node or its children is in flight.
void bdrv_drain(BlockDriverState *bs);
// A drained section: the node's parents stop issuing requests (backends
// let requests held by their I/O limits run at once), its driver is told,
// and the begin polls until nothing is in flight. Sections nest; from a
// coroutine the work is handed to the main loop.
void bdrv_drained_begin(BlockDriverState *bs);
void bdrv_drained_end(BlockDriverState *bs);
// The same for every node, and a flush of every writable node (the first
// error is returned, the others are still flushed): what stopping the
// machine for a snapshot or a migration needs.
void bdrv_drain_all(void);
// At exit: cancels the jobs, drains, closes every drive and drops the
// nodes the management commands own; no node remains open.
void bdrv_close_all(void);
// A drained section of every node: polls until nothing is in flight.
void bdrv_drain_all_begin(void);
void bdrv_drain_all_end(void);
int bdrv_flush_all(void);

// Zeroes every part of the node behind child that does not read as zeroes
// already, with zero writes of flags (BdrvRequestFlags); synchronous.
int bdrv_make_zero(BdrvChild *child, int flags);
// Drops all data of the image behind child (which must be allowed to
// write): afterwards every range is unallocated in it. "%s does not
// support emptying nodes" (-ENOTSUP) for a format that cannot.
int bdrv_make_empty(BdrvChild *child, Error **errp);

// What the medium below knows of itself; -ENOTSUP when nothing does.
typedef struct BlockSizes {
    uint32_t phys;  // physical block size
    uint32_t log;   // logical block size
} BlockSizes;
typedef struct HDGeometry {
    uint32_t heads;
    uint32_t sectors;
    uint32_t cylinders;
} HDGeometry;
int bdrv_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz);
int bdrv_probe_geometry(BlockDriverState *bs, HDGeometry *geo);

// Buffers for requests on a node: aligned as the node prefers (the host
// page, at least 4096, without a node), freed with yavo_vfree. The try
// form answers null instead of ending the process when memory runs out,
// and gives one alignment unit for size 0.
size_t bdrv_opt_mem_align(BlockDriverState *bs);
void *yavo_blockalign(BlockDriverState *bs, size_t size);
void *yavo_try_blockalign(BlockDriverState *bs, size_t size);

// Cancelling a callback-style request: the first form (main loop) waits
// until the request has completed (its callback ran); the second only
// asks the request to end early, when its kind can.
typedef struct BlockAIOCB BlockAIOCB;
void bdrv_aio_cancel(BlockAIOCB *acb);
void bdrv_aio_cancel_async(BlockAIOCB *acb);

// Changes format options of an open image from an option set (for qcow2:
// "compat", "refcount_bits", "lazy_refcounts", "size", "backing_file",
// "backing_fmt"); cb (may be null) hears the progress.
typedef void BlockDriverAmendStatusCB(BlockDriverState *bs, int64_t offset,
                                      int64_t total_work_size, void *opaque);
int bdrv_amend_options(BlockDriverState *bs, YDict *opts, BlockDriverAmendStatusCB *cb,
                       void *opaque, bool force, Error **errp);

// Creates an image with the creation options of "blockdev-create" ("driver"
// and the driver's members); "file" names an opened protocol node.
int bdrv_create(YDict *create_options, Error **errp);
// Creates an empty protocol file of the given size.
int bdrv_create_file(const char *filename, int64_t size, Error **errp);

typedef struct YAVOBH YAVOBH;
// How "blkreplay" nodes number their requests and complete them; the
// record/replay engine points these at its event queue when it is on
// (unset: ids are 0 and completions are scheduled at once).
extern uint64_t (*blkreplay_next_id_hook)(void);
extern void (*blkreplay_block_event_hook)(YAVOBH *bh, uint64_t id);
