// Internal snapshots of block nodes: the per-node operations (create,
// revert, delete, list, find, temporary load) that reach the image format,
// and the all-drives operations machine snapshots use ("savevm", "loadvm",
// "delvm"). Everything runs in the main thread, outside coroutines.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct BlockDriverState BlockDriverState;
typedef struct Error Error;

typedef struct InternalSnapshotInfo {
    char id_str[128];        // the snapshot ID (chosen by the format on create)
    char name[256];
    uint64_t vm_state_size;  // bytes of saved machine state, 0 for none
    uint32_t date_sec;       // creation time, seconds since the epoch
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;  // guest run time at creation
    uint64_t icount;         // instruction count of record/replay, or -1
} InternalSnapshotInfo;

typedef struct strList strList;

// Per node. Results are 0 (or a count) or a negative errno value.
bool bdrv_can_snapshot(BlockDriverState *bs);
// Takes a snapshot of the node's current contents; sn->id_str receives the ID.
int bdrv_snapshot_create(BlockDriverState *bs, InternalSnapshotInfo *sn);
// Makes the snapshot named by ID (or else by name) the node's contents.
int bdrv_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp);
int bdrv_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                         Error **errp);
// The node's snapshots in table order (*psn_info is freed with g_free).
int bdrv_snapshot_list(BlockDriverState *bs, InternalSnapshotInfo **psn_info);
// 0 and *sn filled when a snapshot has this name, -ENOENT otherwise.
int bdrv_snapshot_find(BlockDriverState *bs, InternalSnapshotInfo *sn, const char *name);
bool bdrv_snapshot_find_by_id_and_name(BlockDriverState *bs, const char *id, const char *name,
                                       InternalSnapshotInfo *sn, Error **errp);
// Shows a snapshot on a read-only node until it is closed; the image is
// not changed.
int bdrv_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                           Error **errp);
int bdrv_snapshot_load_tmp_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                         Error **errp);

// Machine state stored behind the end of the disk of a node that can take
// snapshots; create moves it into the snapshot, goto brings it back.
int bdrv_save_vmstate(BlockDriverState *bs, const uint8_t *buf, int64_t pos, int64_t size);
int bdrv_load_vmstate(BlockDriverState *bs, uint8_t *buf, int64_t pos, int64_t size);

// All drives: the listed nodes (has_devices), or every writable root node
// of a block backend and every node without parent.
bool bdrv_all_can_snapshot(bool has_devices, strList *devices, Error **errp);
int bdrv_all_has_snapshot(const char *name, bool has_devices, strList *devices,
                          Error **errp);
int bdrv_all_create_snapshot(InternalSnapshotInfo *sn, BlockDriverState *vm_state_bs,
                             uint64_t vm_state_size, bool has_devices,
                             strList *devices, Error **errp);
int bdrv_all_goto_snapshot(const char *name, bool has_devices, strList *devices,
                           Error **errp);
int bdrv_all_delete_snapshot(const char *name, bool has_devices, strList *devices,
                             Error **errp);
BlockDriverState *bdrv_all_find_vmstate_bs(const char *vmstate_bs, bool has_devices,
                                           strList *devices, Error **errp);
