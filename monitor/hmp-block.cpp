/*
 * Human-monitor snapshot commands of block devices: thin front ends over
 * the machine-protocol snapshot commands, errors printed as "Error: ...",
 * and the "info snapshots" page.
 */
#include <glib.h>
#include <string.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/drive.h"
#include "block/snapshot.h"
#include "block/yapi.h"
#include "monitor/monitor-internal.h"
#include "util/error.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"

// Turns human-monitor arguments into calls of the machine-protocol snapshot commands and prints
// the outcome. The three action commands share one pattern: read the arguments, call with a local
// error, and hand that error to a common printer that also frees it. The listing gathers the
// snapshots of the nodes that can take them, moves those found on all such nodes into a common
// table, and prints the remainder node by node. Its tables hold borrowed pointers into the queried
// lists, which therefore live until the printing is done.
void hmp_snapshot_blkdev(Monitor *mon, const YDict *args);
void hmp_snapshot_blkdev_internal(Monitor *mon, const YDict *args);
void hmp_snapshot_delete_blkdev_internal(Monitor *mon, const YDict *args);
void hmp_info_snapshots(Monitor *mon, const YDict *args);
void hmp_snapshot_dump(Monitor *mon, const SnapshotInfo *sn);

// Takes ownership of the error, so a caller must not touch it afterwards. Null means success and
// prints nothing, which lets callers pass their error on without testing it.
static void hmp_block_error(Monitor *mon, Error *err)
{
    if (err) {
        monitor_printf(mon, "Error: %s\n", error_get_pretty(err));
        error_free(err);
    }
}

void hmp_snapshot_blkdev(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    const char *filename = ydict_get_try_str(args, "snapshot-file");
    const char *format = ydict_get_try_str(args, "format");
    bool reuse = ydict_get_try_bool(args, "reuse", false);
    Error *err = nullptr;

    if (!filename) {
        // No file name: refused rather than guessing one.
        error_setg(&err, "Parameter '%s' is missing", "snapshot-file");
        hmp_block_error(mon, err);
        return;
    }
    // With reuse the image file is expected to exist already; otherwise a new one is made, with
    // absolute paths.
    NewImageMode mode = reuse ? NEW_IMAGE_MODE_EXISTING : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    ymp_blockdev_snapshot_sync(device, nullptr, filename, nullptr, format, true, mode, &err);
    hmp_block_error(mon, err);
}

void hmp_snapshot_blkdev_internal(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    const char *name = ydict_get_str(args, "name");
    Error *err = nullptr;

    ymp_blockdev_snapshot_internal_sync(device, name, &err);
    hmp_block_error(mon, err);
}

void hmp_snapshot_delete_blkdev_internal(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    const char *name = ydict_get_str(args, "name");
    const char *id = ydict_get_try_str(args, "id");
    Error *err = nullptr;

    SnapshotInfo *info = ymp_blockdev_snapshot_delete_internal_sync(device, id, name, &err);
    yapi_free_SnapshotInfo(info);
    hmp_block_error(mon, err);
}

// The nodes that can take snapshots: the roots of the block backends, then
// the nodes the monitor added that nothing uses, each once.
static std::vector<BlockDriverState *> snapshot_capable_nodes(void)
{
    std::vector<BlockDriverState *> nodes;
    // One node can be the root of several backends, so the list is searched before adding. Backend
    // roots come first, which fixes the order of the printed tables.
    auto add = [&](BlockDriverState *bs) {
        for (BlockDriverState *n : nodes) {
            if (n == bs) {
                return;
            }
        }
        if (bdrv_can_snapshot(bs)) {
            nodes.push_back(bs);
        }
    };
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        // A backend may have no node attached, such as an empty drive.
        if (blk_bs(blk)) {
            add(blk_bs(blk));
        }
    }
    for (BlockDriverState *bs = bdrv_next_monitor_owned(nullptr); bs;
         bs = bdrv_next_monitor_owned(bs)) {
        // A node with parents is in use by something else and is left out here.
        if (!bs->parents) {
            add(bs);
        }
    }
    return nodes;
}

static void print_snapshot_rows(Monitor *mon, const std::vector<SnapshotInfo *> &rows)
{
    hmp_snapshot_dump(mon, nullptr);
    monitor_printf(mon, "\n");
    for (SnapshotInfo *sn : rows) {
        hmp_snapshot_dump(mon, sn);
        monitor_printf(mon, "\n");
    }
}

void hmp_info_snapshots(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    BlockDriverState *state_bs = bdrv_all_find_vmstate_bs(nullptr, false, nullptr, &err);
    if (!state_bs) {
        hmp_block_error(mon, err);
        return;
    }
    InternalSnapshotInfo *state_tab = nullptr;
    int nb_state = bdrv_snapshot_list(state_bs, &state_tab);
    if (nb_state < 0) {
        monitor_printf(mon, "bdrv_snapshot_list: error %d\n", nb_state);
        return;
    }

    // Each node's snapshots under its device name.
    struct NodeSnapshots {
        BlockDriverState *bs;
        SnapshotInfoList *list;
        // The rows point into the list above. Erasing a row drops a pointer and frees nothing; the
        // list stays the owner.
        std::vector<SnapshotInfo *> rows;
    };
    std::vector<BlockDriverState *> capable = snapshot_capable_nodes();
    std::vector<NodeSnapshots> nodes;
    for (BlockDriverState *bs : capable) {
        SnapshotInfoList *list = nullptr;
        // A node without snapshots gets no table but stays in the capable list. With two capable
        // disks of which one has no snapshots, no name can count as present everywhere, so all of
        // them are partial.
        if (bdrv_query_snapshot_info_list(bs, &list, nullptr) < 0 || !list) {
            continue;
        }
        NodeSnapshots n = {bs, list, {}};
        for (SnapshotInfoList *l = list; l; l = l->next) {
            n.rows.push_back(l->value);
        }
        nodes.push_back(n);
    }
    if (nodes.empty()) {
        monitor_printf(mon, "There is no snapshot available.\n");
        g_free(state_tab);
        return;
    }

    // A snapshot of the machine-state node whose name every capable node
    // holds can be loaded as a whole: it is listed once, without an id.
    std::vector<SnapshotInfo *> global;
    for (int i = 0; i < nb_state; i++) {
        const char *name = state_tab[i].name;
        bool everywhere = true;
        for (BlockDriverState *bs : capable) {
            InternalSnapshotInfo sn;
            if (bdrv_snapshot_find(bs, &sn, name) < 0) {
                everywhere = false;
                break;
            }
        }
        if (!everywhere) {
            continue;
        }
        SnapshotInfo *row = nullptr;
        for (NodeSnapshots &n : nodes) {
            // The name is taken out of the tables of all nodes, so what remains there is partial.
            // With a and b on the first disk and a alone on the second, a becomes common and b
            // stays under the first disk.
            for (auto it = n.rows.begin(); it != n.rows.end();) {
                if (!strcmp((*it)->name, name)) {
                    if (n.bs == state_bs && !row) {
                        row = *it;
                    }
                    it = n.rows.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Null when an earlier entry of the same name has already emptied the rows; the name is
        // then not listed twice.
        if (row) {
            global.push_back(row);
        }
    }

    monitor_printf(mon, "List of snapshots present on all disks:\n");
    if (global.empty()) {
        monitor_printf(mon, "None\n");
    } else {
        std::vector<SnapshotInfo> shown;
        // Pointers to the elements are kept in rows, so the vector must not reallocate while it is
        // filled.
        shown.reserve(global.size());
        std::vector<SnapshotInfo *> rows;
        for (SnapshotInfo *sn : global) {
            SnapshotInfo copy = *sn;
            // The id is replaced in a shallow copy. The original keeps its own id string, which is
            // released with its list.
            copy.id = (char *)"--";
            shown.push_back(copy);
            rows.push_back(&shown.back());
        }
        print_snapshot_rows(mon, rows);
    }
    for (NodeSnapshots &n : nodes) {
        if (!n.rows.empty()) {
            monitor_printf(mon, "\nList of partial (non-loadable) snapshots on '%s':\n",
                           bdrv_get_device_or_node_name(n.bs));
            print_snapshot_rows(mon, n.rows);
        }
        // The common rows point into these lists too, so freeing has to wait until that table has
        // been printed.
        yapi_free_SnapshotInfoList(n.list);
    }
    g_free(state_tab);
}
