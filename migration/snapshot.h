// Internal snapshots: every chosen block node takes a named snapshot of its
// contents and one of them also keeps the machine state, written as a
// saved-state stream into its saved-state area.
#pragma once

#include <stdint.h>

typedef struct Error Error;
typedef struct IoChannel IoChannel;
#include "yapi/visitor.h"
#include "yapi/yapi-types-run-state.h"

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
