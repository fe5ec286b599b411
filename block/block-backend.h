// Block backends: how devices, jobs and commands reach a node graph. A
// backend holds its root node through a "root" link and offers I/O on it.
#pragma once

#include <stdint.h>

#include "block/block.h"
#include "block/throttle-groups.h"

typedef struct BlockBackend BlockBackend;
typedef struct DriveInfo DriveInfo;
typedef struct Notifier Notifier;
typedef struct BlockAcctStats BlockAcctStats;
typedef struct DeviceState DeviceState;
typedef struct YAVOIOVector YAVOIOVector;
typedef struct BlockAIOCB BlockAIOCB;
typedef struct AIOCBInfo AIOCBInfo;
typedef void BlockCompletionFunc(void *opaque, int ret);

typedef struct BlockBackendPublic {
    // Set up only while I/O limits are enabled.
    ThrottleGroupMember throttle_group_member;
} BlockBackendPublic;

// A backend without root that will take perm on the node inserted later
// and let other users of it take shared_perm (BLK_PERM_* bits).
BlockBackend *blk_new(uint64_t perm, uint64_t shared_perm);
// Opens a node from options (consumed) and makes it the root, taking read
// (unless BDRV_O_NO_IO), write with BDRV_O_RDWR and resize with
// BDRV_O_RESIZE; others may write too unless BDRV_O_NO_SHARE.
BlockBackend *blk_new_open(const char *filename, YDict *options, int flags, Error **errp);
// A backend in the node's event-loop context with the node as its root;
// null with *errp set when the permissions conflict.
BlockBackend *blk_new_with_bs(BlockDriverState *bs, uint64_t perm, uint64_t shared_perm,
                              Error **errp);
// Makes the node the root. When the node runs in another event-loop
// context, it is moved into the backend's, or else the backend into the
// node's (see node-context.h).
int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp);
// Changes what the backend takes and shares; refused (nothing changed) on
// a conflict with the root node's other users or its state.
int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp);
void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm);
// Detaches the root node; the backend remembers how it was open (its
// root state) for a medium inserted later.
void blk_remove_bs(BlockBackend *blk);
BlockDriverState *blk_bs(BlockBackend *blk);
// What a medium inserted later is opened with: open flags (BDRV_O_*) and
// the detect-zeroes mode (BlockdevDetectZeroesOptions values). A new
// backend's flags are read-write exactly when it takes write permission;
// whoever makes an empty drive sets them.
typedef struct BlockBackendRootState {
    int open_flags;
    int detect_zeroes;
} BlockBackendRootState;
BlockBackendRootState *blk_get_root_state(BlockBackend *blk);
// Copies the root state from the current medium, which must exist.
void blk_update_root_state(BlockBackend *blk);
int blk_get_open_flags_from_root_state(BlockBackend *blk);
int blk_get_detect_zeroes_from_root_state(BlockBackend *blk);
void blk_ref(BlockBackend *blk);
// The last reference deletes the backend, which must have neither a name
// nor a device by then.
void blk_unref(BlockBackend *blk);
int blk_get_refcnt(BlockBackend *blk);

// Every backend in creation order: the first after blk (null: the first).
BlockBackend *blk_all_next(BlockBackend *blk);
// The backends with a monitor name, in naming order.
BlockBackend *blk_next(BlockBackend *blk);
// Gives the backend a monitor name: false with *errp set when the name is
// malformed, taken by another backend or by a node. A name holds the
// reference the backend's maker had; whoever takes the name away drops it.
bool monitor_add_blk(BlockBackend *blk, const char *name, Error **errp);
// Takes the name away (nothing for an unnamed backend); the backend stays
// with whoever holds it.
void monitor_remove_blk(BlockBackend *blk);
// The backend of that monitor name (compared byte for byte), or null.
BlockBackend *blk_by_name(const char *name);
// The monitor name; "" for an unnamed backend.
const char *blk_name(const BlockBackend *blk);
// The backend of the attached device, or null.
BlockBackend *blk_by_dev(DeviceState *dev);

// The record of the "-drive" option a backend was made from (null for
// others). The backend owns it and frees it when it is deleted; it is set
// once.
DriveInfo *blk_legacy_dinfo(const BlockBackend *blk);
void blk_set_legacy_dinfo(BlockBackend *blk, DriveInfo *dinfo);
// The named backend that carries the record (which must belong to one).
BlockBackend *blk_by_legacy_dinfo(DriveInfo *dinfo);

// The root link (null without a medium).
BdrvChild *blk_root(BlockBackend *blk);
// Whether a backend has the node as its root / whether every user of the
// node is a backend (also when it has none).
bool bdrv_has_blk(BlockDriverState *bs);
bool bdrv_is_root_node(BlockDriverState *bs);
// Detaches the root node of every backend.
void blk_remove_all_bs(void);
// Puts new_bs in place of the root node, for this backend only.
int blk_replace_bs(BlockBackend *blk, BlockDriverState *new_bs, Error **errp);
// Notified (with the backend) before the root node is detached.
void blk_add_remove_bs_notifier(BlockBackend *blk, Notifier *notify);
// The open flags (BDRV_O_*) of the medium; without one, those of the root
// state.
int blk_get_flags(BlockBackend *blk);

// Whether the backend takes write permission on its root.
bool blk_is_writable(BlockBackend *blk);
// Whether it could: the medium is not read-only; without a medium, the
// root state says read-write.
bool blk_supports_write_perm(BlockBackend *blk);
// Inactivation (for a migration) may release even the write permission of
// an unnamed backend without a device.
void blk_set_force_allow_inactivate(BlockBackend *blk);
// The node below a backend's root link becomes inactive: the backend parks
// its permissions (applied again on activation). -EPERM when it may not
// give them up: it has neither a device nor a name and takes more than
// consistent read, and was not forced.
int blk_root_inactivate(BdrvChild *root);

// Walks every root node once: the media of the backends (a node shared by
// several backends comes once), then the nodes the monitor owns that no
// backend uses. The walk holds a reference on the node it returned (and
// the backend it came from); bdrv_next drops it when it moves on, and a
// caller that stops early calls bdrv_next_cleanup. Main loop.
typedef struct BdrvNextIterator {
    enum { BDRV_NEXT_BACKEND_ROOTS, BDRV_NEXT_MONITOR_OWNED } phase;
    BlockBackend *blk;
    BlockDriverState *bs;
} BdrvNextIterator;
BlockDriverState *bdrv_first(BdrvNextIterator *it);
BlockDriverState *bdrv_next(BdrvNextIterator *it);
void bdrv_next_cleanup(BdrvNextIterator *it);
// Buffer registration with the root node (bdrv_register_buf); without a
// root there is nothing to register with (true).
bool blk_register_buf(BlockBackend *blk, void *host, size_t size, Error **errp);
void blk_unregister_buf(BlockBackend *blk, void *host, size_t size);
// Commits the medium of every backend that has a backing image into it
// (bdrv_commit), in order; 0 or the first failure, which ends the walk.
int blk_commit_all(void);

// I/O limits: the backend joins a throttle group by name (made on first
// use) and its reads and writes are charged to the group.
BlockBackendPublic *blk_get_public(BlockBackend *blk);
// The I/O statistics the backend's devices keep.
BlockAcctStats *blk_get_stats(BlockBackend *blk);
void blk_io_limits_enable(BlockBackend *blk, const char *group);
// Lets held-back requests run, waits for them and leaves the group.
void blk_io_limits_disable(BlockBackend *blk);
void blk_io_limits_update_group(BlockBackend *blk, const char *group);
void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg);

// Synchronous I/O (outside coroutines); 0 or a negative errno value.
int blk_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf);
int blk_pwrite(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf);
int blk_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes, int flags);
// Stores whole clusters compressed (formats that can); -ENOTSUP otherwise.
int blk_pwrite_compressed(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf);
int blk_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes);
int blk_flush(BlockBackend *blk);
int blk_truncate(BlockBackend *blk, int64_t offset, bool exact, PreallocMode prealloc,
                 Error **errp);
int64_t blk_getlength(BlockBackend *blk);

// Coroutine I/O, for callers already in a coroutine. A request of a
// backend with a guest device that arrives while the root node is drained
// waits for the end of the drained section (unless queuing is disabled);
// with the write cache off every write carries BDRV_REQ_FUA. Flags are
// BdrvRequestFlags; a vector's size is the request's length.
int blk_co_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf);
int blk_co_pwrite(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf);
int blk_co_preadv(BlockBackend *blk, int64_t offset, int64_t bytes, YAVOIOVector *yiov, int flags);
int blk_co_pwritev(BlockBackend *blk, int64_t offset, int64_t bytes, YAVOIOVector *yiov, int flags);
int blk_co_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes, int flags);
int blk_co_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes);
// -ENOMEDIUM without a medium (or with the tray open).
int blk_co_flush(BlockBackend *blk);
// Reads and writes of bytes of yiov from yiov_offset on.
int blk_co_preadv_part(BlockBackend *blk, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                       size_t yiov_offset, int flags);
int blk_co_pwritev_part(BlockBackend *blk, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                        size_t yiov_offset, int flags);
int blk_co_pwrite_compressed(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf);
// Device control: req is the host's request code, buf its argument;
// -ENOTSUP when the medium's drivers have no such control.
int blk_co_ioctl(BlockBackend *blk, unsigned long req, void *buf);
// Zoned media (see BlockZoneDescriptor): a report fills at most *nr_zones
// descriptors from the zone holding offset on and sets *nr_zones to their
// number; management opens, closes, finishes or resets the zones of a
// byte range; an append writes yiov at the write pointer of the zone that
// starts at *offset and stores where the data went in *offset. -ENOTSUP
// for a medium that is not zoned.
int blk_co_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                       BlockZoneDescriptor *zones);
int blk_co_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len);
int blk_co_zone_append(BlockBackend *blk, int64_t *offset, YAVOIOVector *yiov, int flags);
// Offloaded copy between the media of two backends (see
// bdrv_co_copy_range); not counted in flight and never held by a drain.
int blk_co_copy_range(BlockBackend *blk_in, int64_t off_in, BlockBackend *blk_out,
                      int64_t off_out, int64_t bytes, int read_flags, int write_flags);
// "No medium inserted" (-ENOMEDIUM) without a medium.
int blk_co_truncate(BlockBackend *blk, int64_t offset, bool exact, PreallocMode prealloc,
                    int flags, Error **errp);
int64_t blk_co_getlength(BlockBackend *blk);
int64_t blk_co_nb_sectors(BlockBackend *blk);
void blk_co_get_geometry(BlockBackend *blk, uint64_t *nb_sectors);
// The status of a range over the chain from the root node down to base
// (excluded; null: the end), and the depth of the layer defining it (see
// bdrv_block_status_above, bdrv_is_allocated_above); -ENOMEDIUM without
// a root. Not counted in flight and never held by a drained section.
int blk_co_block_status_above(BlockBackend *blk, BlockDriverState *base, int64_t offset,
                              int64_t bytes, int64_t *pnum, int64_t *map,
                              BlockDriverState **file);
int blk_co_is_allocated_above(BlockBackend *blk, BlockDriverState *base, bool include_base,
                              int64_t offset, int64_t bytes, int64_t *pnum);

// A device request made of several block requests: between start and end
// the backend counts it in flight, and its block requests, issued with
// BDRV_REQ_ALREADY_STARTED, never wait for a drained section (the drain
// waits for the whole device request instead). start may wait while the
// backend is quiesced.
void blk_co_start_request(BlockBackend *blk);
void blk_end_request(BlockBackend *blk);

// Asynchronous I/O: the request starts at once in the caller's context and
// completes through cb(opaque, result), never before the starting call has
// returned. The vector stays the caller's until then.
BlockAIOCB *blk_aio_preadv(BlockBackend *blk, int64_t offset, YAVOIOVector *yiov, int flags,
                           BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_pwritev(BlockBackend *blk, int64_t offset, YAVOIOVector *yiov, int flags,
                            BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes, int flags,
                                  BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes,
                             BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_flush(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_ioctl(BlockBackend *blk, unsigned long req, void *buf,
                          BlockCompletionFunc *cb, void *opaque);
// nr_zones, zones and offset stay the caller's until the completion.
BlockAIOCB *blk_aio_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                                BlockZoneDescriptor *zones, BlockCompletionFunc *cb,
                                void *opaque);
BlockAIOCB *blk_aio_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len,
                              BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_zone_append(BlockBackend *blk, int64_t *offset, YAVOIOVector *yiov,
                                int flags, BlockCompletionFunc *cb, void *opaque);
// A request record of a caller's own type (info) bound to the root node,
// for devices that run asynchronous commands of their own on a backend.
BlockAIOCB *blk_aio_get(const AIOCBInfo *info, BlockBackend *blk, BlockCompletionFunc *cb,
                        void *opaque);
// Completes a request that never started with ret, from a bottom half.
BlockAIOCB *blk_abort_aio_request(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque,
                                  int ret);
// Cancelling an asynchronous request: the first form (main loop) returns
// once the request has completed; the second only asks it to end early.
// Requests of this backend cannot end early: they run to their end.
void blk_aio_cancel(BlockAIOCB *acb);
void blk_aio_cancel_async(BlockAIOCB *acb);

// Zeroes what of the medium does not read as zeroes (flags: those of zero
// writes); -ENOMEDIUM without a medium. Main loop.
int blk_make_zero(BlockBackend *blk, int flags);
// Drops all data of the image; "No medium inserted" (-ENOMEDIUM) without
// an available medium. Main loop.
int blk_make_empty(BlockBackend *blk, Error **errp);
// The machine state kept in the image (formats with internal snapshots),
// at byte pos of its area; -ENOMEDIUM without an available medium. A save
// answers size once the image holds the data (flushed first when the
// write cache is off). Main loop.
int blk_save_vmstate(BlockBackend *blk, const uint8_t *buf, int64_t pos, int64_t size);
int blk_load_vmstate(BlockBackend *blk, uint8_t *buf, int64_t pos, int64_t size);
// What the medium knows of its block sizes and geometry: -ENOMEDIUM
// without an available medium, -ENOTSUP when it does not know.
int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz);
int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo);
// Buffers aligned for the medium (freed with yavo_vfree), also for a null
// backend or one without medium; the try form answers null when memory
// runs out.
void *blk_blockalign(BlockBackend *blk, size_t size);
void *blk_try_blockalign(BlockBackend *blk, size_t size);

// The medium's length in 512-byte sectors (-ENOMEDIUM without one); the
// geometry form stores 0 for any error.
int64_t blk_nb_sectors(BlockBackend *blk);
void blk_get_geometry(BlockBackend *blk, uint64_t *nb_sectors);
// Requests must be multiples of the alignment (512 without a medium) and
// at most the transfer limit long (a multiple of the alignment).
uint32_t blk_get_request_alignment(BlockBackend *blk);
uint32_t blk_get_max_transfer(BlockBackend *blk);
// Zero writes are best multiples of this (the request alignment when the
// medium prefers none; 512 without a medium).
uint32_t blk_get_pwrite_zeroes_alignment(BlockBackend *blk);
// The largest transfer the device below takes (pass-through users), a
// multiple of the request alignment.
uint64_t blk_get_max_hw_transfer(BlockBackend *blk);
// Most vector elements per request, and per request of the device below;
// the medium must be present.
int blk_get_max_iov(BlockBackend *blk);
int blk_get_max_hw_iov(BlockBackend *blk);

// Requests on their way through the backend (a device that runs requests
// of its own counts them here too); blk_drain waits until none is left.
void blk_inc_in_flight(BlockBackend *blk);
void blk_dec_in_flight(BlockBackend *blk);
void blk_drain(BlockBackend *blk);
// Drains every node and waits for the requests of every backend (main loop).
void blk_drain_all(void);
// Whether the medium is in a drained section.
bool blk_in_drain(BlockBackend *blk);
// Requests of this backend never wait for a drained section to end.
void blk_set_disable_request_queuing(BlockBackend *blk, bool disable);
// Requests may reach beyond the end of the medium (image creation).
void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow);

// ---------------------------------------------------------------------------
// The guest device of a backend

// What a device tells the backend; every slot is optional. A device has
// removable media exactly when it fills change_media_cb, and a tray
// exactly when it fills is_tray_open.
typedef struct BlockDevOps {
    // The medium is loaded (load) or unloaded: the device moves its tray.
    // Unloading never fails.
    void (*change_media_cb)(void *opaque, bool load, Error **errp);
    // Someone asks to eject the medium (force: even if the guest locked
    // it); the guest decides.
    void (*eject_request_cb)(void *opaque, bool force);
    bool (*is_medium_locked)(void *opaque);
    void (*drained_begin)(void *opaque);
    void (*drained_end)(void *opaque);
    bool (*drained_poll)(void *opaque);
    bool (*is_tray_open)(void *opaque);
    // The medium changed its size.
    void (*resize_cb)(void *opaque);
} BlockDevOps;

// One device per backend: -EBUSY when one is attached already. The
// attachment holds a reference on the backend; detaching drops it and
// gives the backend's permissions up.
int blk_attach_dev(BlockBackend *blk, DeviceState *dev);
void blk_detach_dev(BlockBackend *blk, DeviceState *dev);
DeviceState *blk_get_attached_dev(BlockBackend *blk);
// How users see the attached device: its id, else its object path, else
// "" (also without a device). A new string.
char *blk_get_attached_dev_id(BlockBackend *blk);
void blk_set_dev_ops(BlockBackend *blk, const BlockDevOps *ops, void *opaque);

// Removable media: without a device a backend counts as removable and
// trayless.
bool blk_dev_has_removable_media(BlockBackend *blk);
bool blk_dev_has_tray(BlockBackend *blk);
bool blk_dev_is_tray_open(BlockBackend *blk);
bool blk_dev_is_medium_locked(BlockBackend *blk);
void blk_dev_eject_request(BlockBackend *blk, bool force);
// Tells the device the medium was loaded or unloaded; a tray that moves
// raises DEVICE_TRAY_MOVED. A device's refusal is the error.
void blk_dev_change_media_cb(BlockBackend *blk, bool load, Error **errp);
// A medium is in the backend / it is in and the tray is closed.
bool blk_is_inserted(BlockBackend *blk);
bool blk_is_available(BlockBackend *blk);
// The guest locks the medium in, or moves the tray (DEVICE_TRAY_MOVED).
void blk_lock_medium(BlockBackend *blk, bool locked);
void blk_eject(BlockBackend *blk, bool eject_flag);

// Error policy: what a failed request of the device leads to. Policies
// are BlockdevOnError values ("auto" is never stored); actions
// BlockErrorAction values; errors positive errno values.
void blk_set_on_error(BlockBackend *blk, int on_read_error, int on_write_error);
int blk_get_on_error(BlockBackend *blk, bool is_read);
int blk_get_error_action(BlockBackend *blk, bool is_read, int error);
// Carries an action out: BLOCK_IO_ERROR, and for "stop" the I/O status
// and a stop of the machine with run state "io-error".
void blk_error_action(BlockBackend *blk, int action, bool is_read, int error);
// How the machine is stopped for an I/O error; set by the system
// emulator (until then "stop" records the status and raises the event).
extern void (*blk_vmstop_request_prepare_hook)(void);
extern void (*blk_vmstop_request_hook)(void);

// The device's I/O status (BlockDeviceIoStatus values): tracked once
// enabled while a policy may stop the machine; the first error since the
// last reset stays.
void blk_iostatus_enable(BlockBackend *blk);
bool blk_iostatus_is_enabled(BlockBackend *blk);
int blk_iostatus(BlockBackend *blk);
void blk_iostatus_reset(BlockBackend *blk);
void blk_iostatus_set_err(BlockBackend *blk, int error);

bool blk_enable_write_cache(BlockBackend *blk);
void blk_set_enable_write_cache(BlockBackend *blk, bool wce);
