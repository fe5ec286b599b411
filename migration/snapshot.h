// Internal snapshots: every chosen block node takes a named snapshot of its
// contents and one of them also keeps the machine state, written as a
// saved-state stream into its saved-state area.
#pragma once

#include <stdint.h>

typedef struct Error Error;
typedef struct IoChannel IoChannel;
#include "yapi/visitor.h"
#include "yapi/yapi-types-run-state.h"

// The block layer's snapshot record, as far as this side fills it in.
typedef struct SnapshotRecord {
    char name[256];
    int64_t date_sec;
    int64_t date_nsec;
    int64_t vm_clock_nsec;
    int64_t icount;
    uint64_t vm_state_size;
} SnapshotRecord;

// Stand-in for the block layer's snapshot operations until its internal
// snapshot API lands; the block layer registers its own. "node" is the
// layer's handle of the node that keeps the machine state.
typedef struct SnapshotBlockOps {
    bool (*all_can_snapshot)(bool has_devices, strList *devices, Error **errp);
    // 1 when every chosen node has the snapshot, 0 when one lacks it.
    int (*all_has_snapshot)(const char *name, bool has_devices, strList *devices, Error **errp);
    int (*all_delete_snapshot)(const char *name, bool has_devices, strList *devices, Error **errp);
    void *(*all_find_vmstate_bs)(const char *vmstate_bs, bool has_devices, strList *devices, Error **errp);
    int (*all_create_snapshot)(const SnapshotRecord *sn, void *vmstate_node, uint64_t vm_state_size,
                               bool has_devices, strList *devices, Error **errp);
    int (*all_goto_snapshot)(const char *name, bool has_devices, strList *devices, Error **errp);
    int (*snapshot_find)(void *node, SnapshotRecord *sn, const char *name);
    // A channel over the node's saved-state area, from its start.
    IoChannel *(*vmstate_channel)(void *node, bool writable, Error **errp);
    void (*drain_all_begin)(void);
    void (*drain_all_end)(void);
} SnapshotBlockOps;

void snapshot_set_block_ops(const SnapshotBlockOps *ops);

// A seekable channel over the node's saved-state area, from offset 0;
// it holds a reference on the node until it is closed.
typedef struct BlockDriverState BlockDriverState;
IoChannel *yio_channel_block_new(BlockDriverState *bs);

bool save_snapshot(const char *name, bool overwrite, const char *vmstate, bool has_devices, strList *devices,
                   Error **errp);
// The guest must be stopped (restore-vm) by the caller.
bool load_snapshot(const char *name, const char *vmstate, bool has_devices, strList *devices, Error **errp);
void load_snapshot_resume(RunState state);
// -loadvm: loads the snapshot before the machine first runs and leaves it
// running when autostart is on, else in its current state.
bool load_snapshot_at_startup(const char *name, bool autostart, Error **errp);
bool delete_snapshot(const char *name, bool has_devices, strList *devices, Error **errp);
