// Human-monitor block commands: "yavo-io", "block_set_io_throttle",
// "drive_add", "drive_del", "commit", "block_resize", "eject", the block
// job commands ("block_stream", "drive_mirror", "drive_backup",
// "block_job_*"), and the "info block", "info blockstats" and "info
// block-jobs" pages.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block-hmp-cmds.h"
#include "block/blockdev-cmds.h"
#include "block/drive.h"
#include "block/yavo-io.h"
#include "block/yapi.h"
#include "monitor/monitor.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/sockets.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-block-export.h"
#include "yapi/yapi-commands-block.h"
#include "yapi/yapi-types-job.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yobject.h"


// Monitor handlers here turn parsed arguments into a call of a ymp_* command or of the block
// layer, and print the outcome as text. A failure travels in an Error pointer that starts as null;
// printing it also frees it, so an error is handed over once and not touched again. The query
// pages walk a returned list and free it whole afterwards. Argument strings are lent, not copied:
// they are cast into option structs on the stack whose members are not freed here. Image details
// without a fixed layout become a YObject tree, which the dump_* functions print by calling each
// other recursively.
static void hmp_print_error(Monitor *mon, Error *err)
{
    monitor_printf(mon, "Error: %s\n", error_get_pretty(err));
    error_free(err);
}

// The six averages; the name is a drive's when one has it, else a device id.
void hmp_block_set_io_throttle(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    // Zeroed, so that of device and id exactly one is set below, and the limits this command has
    // no argument for stay unset.
    BlockIOThrottle throttle = {};
    if (blk_by_name(device)) {
        // The cast only drops const for the generated struct. The string still belongs to args, so
        // throttle must not be passed to a function that frees its members.
        throttle.device = (char *)device;
    } else {
        throttle.id = (char *)device;
    }
    throttle.bps = ydict_get_int(args, "bps");
    throttle.bps_rd = ydict_get_int(args, "bps_rd");
    throttle.bps_wr = ydict_get_int(args, "bps_wr");
    throttle.iops = ydict_get_int(args, "iops");
    throttle.iops_rd = ydict_get_int(args, "iops_rd");
    throttle.iops_wr = ydict_get_int(args, "iops_wr");
    Error *err = nullptr;
    ymp_block_set_io_throttle(&throttle, &err);
    if (err) {
        hmp_print_error(mon, err);
    }
}

// Prints one row of the snapshot table, or the column titles when sn is null. Both formats use the
// same widths so that the columns line up; change them together. No newline is printed, so the
// caller has to end each row, as dump_image_info does.
void hmp_snapshot_dump(Monitor *mon, const SnapshotInfo *sn)
{
    if (!sn) {
        monitor_printf(mon, "%-7s %-16s %8s %19s %15s %10s", "ID", "TAG", "VM_SIZE", "DATE",
                       "VM_CLOCK", "ICOUNT");
        return;
    }
    g_autofree char *vmsize = size_to_str((uint64_t)sn->vm_state_size);
    GDateTime *dt = g_date_time_new_from_unix_local(sn->date_sec);
    // GLib returns null for a time it cannot represent. The date column is then blank, but still a
    // heap string, because g_autofree releases it either way.
    g_autofree char *date = dt ? g_date_time_format(dt, "%Y-%m-%d %H:%M:%S") : g_strdup("");
    if (dt) {
        g_date_time_unref(dt);
    }
    int64_t secs = sn->vm_clock_sec;
    char clock[64];
    // Hours are not wrapped into days, and nanoseconds are cut to milliseconds. For 3725 s and
    // 45000000 ns: 3725 / 3600 = 1, 62 % 60 = 2, 3725 % 60 = 5 and 45, giving "0001:02:05.045".
    snprintf(clock, sizeof(clock), "%04d:%02d:%02d.%03d", (int)(secs / 3600),
             (int)(secs / 60 % 60), (int)(secs % 60), (int)(sn->vm_clock_nsec / 1000000));
    char icount[32];
    // The count is optional in the record; "--" keeps a missing one apart from a real count of 0.
    if (sn->has_icount) {
        snprintf(icount, sizeof(icount), "%lld", (long long)sn->icount);
    } else {
        g_strlcpy(icount, "--", sizeof(icount));
    }
    monitor_printf(mon, "%-7s %-16s %8s %19s %15s %10s", sn->id, sn->name, vmsize, date, clock,
                   icount);
}

// Declared ahead because the dict and list printers call it for their values while it calls them,
// so nesting of any depth is handled by recursion.
static void dump_yobject(Monitor *mon, int indentation, YObject *obj);

// Decides the line layout in both container printers: a composite value starts on a new line and
// ends its own lines, while a scalar stays beside its key and needs a newline from the caller.
static bool yobject_is_composite(YObject *obj)
{
    return yobject_type(obj) == YTYPE_YDICT || yobject_type(obj) == YTYPE_YLIST;
}

// Prints the entries in the dict's own iteration order. For {"a-b": {"c": 1}} at indentation 1 the
// output is "    a b:" and, on the next line, "        c: 1".
static void dump_ydict(Monitor *mon, int indentation, YDict *dict)
{
    for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
        YObject *v = ydict_entry_value(e);
        bool composite = yobject_is_composite(v);
        // A private copy, since the dashes are overwritten in place and the dict's own key must
        // stay as it is for later lookups.
        g_autofree char *key = g_strdup(ydict_entry_key(e));
        for (char *c = key; *c; c++) {
            if (*c == '-') {
                *c = ' ';
            }
        }
        // "%*s" with an empty string pads to four columns per level; at level 0 the width is 0 and
        // nothing is printed.
        monitor_printf(mon, "%*s%s:%c", indentation * 4, "", key, composite ? '\n' : ' ');
        dump_yobject(mon, indentation + 1, v);
        if (!composite) {
            // Only after a scalar. A nested dict or list has already ended its last line, so a
            // newline here would leave a blank one.
            monitor_printf(mon, "\n");
        }
    }
}

// The list counterpart of dump_ydict, with the position counted from 0 in place of a key: the
// second scalar of a list prints as "[1]: value".
static void dump_ylist(Monitor *mon, int indentation, YList *list)
{
    int i = 0;
    for (const YListEntry *e = ylist_first(list); e; e = ylist_next(e), i++) {
        YObject *v = ylist_entry_obj(e);
        bool composite = yobject_is_composite(v);
        monitor_printf(mon, "%*s[%i]:%c", indentation * 4, "", i, composite ? '\n' : ' ');
        dump_yobject(mon, indentation + 1, v);
        if (!composite) {
            monitor_printf(mon, "\n");
        }
    }
}

// Nested records as indented "key: value" lines, lists as "[i]:".
static void dump_yobject(Monitor *mon, int indentation, YObject *obj)
{
    // Scalars are printed bare, without indentation or newline, because the container that calls
    // this has written the key and ends the line. Indentation therefore matters only for the dict
    // and list cases.
    switch (yobject_type(obj)) {
    case YTYPE_YNUM: {
        g_autofree char *t = ynum_to_string(yobject_to_ynum(obj));
        monitor_printf(mon, "%s", t);
        break;
    }
    case YTYPE_YSTRING:
        monitor_printf(mon, "%s", ystring_get_str(yobject_to_ystring(obj)));
        break;
    case YTYPE_YBOOL:
        monitor_printf(mon, "%s", ybool_get_bool(yobject_to_ybool(obj)) ? "true" : "false");
        break;
    case YTYPE_YDICT:
        dump_ydict(mon, indentation, yobject_to_ydict(obj));
        break;
    case YTYPE_YLIST:
        dump_ylist(mon, indentation, yobject_to_ylist(obj));
        break;
    // A value of another type prints nothing, which leaves just the key on its line.
    default:
        break;
    }
}

// Tells the callers whether a heading would have anything under it. Only the top level is
// examined: a dict holding one empty dict counts as filled. Scalars count as filled even when they
// are 0, false or "", and types not listed count as empty.
static bool yobject_is_empty(YObject *obj)
{
    switch (yobject_type(obj)) {
    case YTYPE_YDICT:
        return ydict_size(yobject_to_ydict(obj)) == 0;
    case YTYPE_YLIST:
        return ylist_empty(yobject_to_ylist(obj));
    case YTYPE_YNUM:
    case YTYPE_YSTRING:
    case YTYPE_YBOOL:
        return false;
    default:
        return true;
    }
}

// A generated record as a generic value, through the output visitor.
template <typename T>
static YObject *record_to_yobject(bool (*visit)(Visitor *, const char *, T **, Error **), T *rec)
{
    YObject *obj = nullptr;
    Visitor *v = yobject_output_visitor_new(&obj);
    // The visitor takes a pointer to the record pointer, so the address of the local parameter
    // serves and the caller's record is only read. With error_abort a failing visit ends the
    // program, so no error is returned to callers.
    visit(v, nullptr, &rec, &error_abort);
    // The tree is delivered into obj at completion, so this has to come before the visitor is
    // freed. The caller owns the result and must unref it.
    visit_complete(v, &obj);
    visit_free(v);
    return obj;
}

// Prints one image of a chain; print_block_info calls it once per layer. Optional numbers and
// flags are guarded by their has_ field and optional strings by a null test, so absent details
// produce no line, except for the disk size, which is shown as "unavailable".
static void dump_image_info(Monitor *mon, ImageInfo *info)
{
    g_autofree char *vsize = size_to_str((uint64_t)info->virtual_size);
    g_autofree char *dsize =
        info->has_actual_size ? size_to_str((uint64_t)info->actual_size) : g_strdup("unavailable");
    monitor_printf(mon, "image: %s\nfile format: %s\nvirtual size: %s (%lld bytes)\ndisk size: %s\n",
                   info->filename, info->format, vsize, (long long)info->virtual_size, dsize);
    // Both tests are needed: the first says the field was filled in, the second gives its value.
    // An image known to be unencrypted prints nothing.
    if (info->has_encrypted && info->encrypted) {
        monitor_printf(mon, "encrypted: yes\n");
    }
    if (info->has_cluster_size) {
        monitor_printf(mon, "cluster_size: %lld\n", (long long)info->cluster_size);
    }
    if (info->has_dirty_flag && info->dirty_flag) {
        monitor_printf(mon, "cleanly shut down: no\n");
    }
    // The name as stored and the resolved name are printed together only when they differ.
    // "base.img" resolved to "/images/base.img" gives "backing file: base.img (actual path:
    // /images/base.img)", while equal names give just the first part.
    if (info->backing_filename) {
        monitor_printf(mon, "backing file: %s", info->backing_filename);
        if (!info->full_backing_filename) {
            monitor_printf(mon, " (cannot determine actual path)");
        } else if (strcmp(info->backing_filename, info->full_backing_filename) != 0) {
            monitor_printf(mon, " (actual path: %s)", info->full_backing_filename);
        }
        monitor_printf(mon, "\n");
        if (info->backing_filename_format) {
            monitor_printf(mon, "backing file format: %s\n", info->backing_filename_format);
        }
    }
    if (info->limits) {
        YObject *obj = record_to_yobject(visit_type_BlockLimitsInfo, info->limits);
        // The record can exist without any member set; the test keeps the heading from standing
        // alone. The tree is released in both cases.
        if (!yobject_is_empty(obj)) {
            monitor_printf(mon, "Block limits:\n");
            dump_yobject(mon, 1, obj);
        }
        yobject_unref(obj);
    }
    if (info->has_snapshots) {
        monitor_printf(mon, "Snapshot list:\n");
        // A null snapshot asks for the title row.
        hmp_snapshot_dump(mon, nullptr);
        monitor_printf(mon, "\n");
        for (SnapshotInfoList *l = info->snapshots; l; l = l->next) {
            hmp_snapshot_dump(mon, l->value);
            monitor_printf(mon, "\n");
        }
    }
    if (info->format_specific) {
        // The format's own part, without its union tag.
        YObject *obj = record_to_yobject(visit_type_ImageInfoSpecific, info->format_specific);
        YDict *d = yobject_to_ydict(obj);
        // data is part of the tree under obj and is not released on its own, so obj must be kept
        // until the dump is done.
        YObject *data = d ? ydict_get(d, "data") : nullptr;
        if (data && !yobject_is_empty(data)) {
            monitor_printf(mon, "Format specific information:\n");
            dump_yobject(mon, 1, data);
        }
        yobject_unref(obj);
    }
}

// Prints one backend or one bare node. info is null for a node listed by itself, and inserted is
// null for a backend without a medium, so each part tests the pointer it reads.
static void print_block_info(Monitor *mon, BlockInfo *info, BlockDeviceInfo *inserted,
                             bool verbose)
{
    // An empty device string means a backend without a name. The title then falls back to the node
    // name, next to the guest device's id, and last to "<anonymous>".
    if (info && *info->device) {
        monitor_printf(mon, "%s", info->device);
        if (inserted && inserted->node_name) {
            monitor_printf(mon, " (%s)", inserted->node_name);
        }
    } else {
        monitor_printf(mon, "%s", inserted && inserted->node_name ? inserted->node_name
                                  : info && info->ydev             ? info->ydev
                                                                   : "<anonymous>");
    }
    if (inserted) {
        // The flags are glued on as optional suffixes, so a read-only raw image gives ": disk.img
        // (raw, read-only)".
        monitor_printf(mon, ": %s (%s%s%s%s)\n", inserted->file, inserted->drv,
                       inserted->ro ? ", read-only" : "", inserted->encrypted ? ", encrypted" : "",
                       inserted->active ? "" : ", inactive");
    } else {
        monitor_printf(mon, ": [not inserted]\n");
    }
    if (info) {
        if (info->ydev) {
            monitor_printf(mon, "    Attached to:      %s\n", info->ydev);
        }
        if (info->removable) {
            monitor_printf(mon, "    Removable device: %slocked, tray %s\n",
                           info->locked ? "" : "not ", info->tray_open ? "open" : "closed");
        }
    }
    // What follows reads only the medium's record, so an empty drive ends here, after its tray
    // state.
    if (!inserted) {
        return;
    }
    monitor_printf(mon, "    Cache mode:       %s%s%s\n",
                   inserted->cache->writeback ? "writeback" : "writethrough",
                   inserted->cache->direct ? ", direct" : "",
                   inserted->cache->no_flush ? ", ignore flushes" : "");
    if (inserted->backing_file) {
        monitor_printf(mon, "    Backing file:     %s (chain depth: %lld)\n",
                       inserted->backing_file, (long long)inserted->backing_file_depth);
    }
    if (inserted->detect_zeroes != BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF) {
        // The enum value indexes the table of its names.
        monitor_printf(mon, "    Detect zeroes:    %s\n",
                       BlockdevDetectZeroesOptions_lookup.array[inserted->detect_zeroes]);
    }
    // The line appears when one of the six averages is nonzero. Burst limits alone do not bring it
    // up, but are printed along with the rest once it appears.
    if (inserted->bps || inserted->bps_rd || inserted->bps_wr || inserted->iops ||
        inserted->iops_rd || inserted->iops_wr) {
        monitor_printf(mon,
                       "    I/O throttling:   bps=%lld bps_rd=%lld bps_wr=%lld bps_max=%lld "
                       "bps_rd_max=%lld bps_wr_max=%lld iops=%lld iops_rd=%lld iops_wr=%lld "
                       "iops_max=%lld iops_rd_max=%lld iops_wr_max=%lld iops_size=%lld group=%s\n",
                       (long long)inserted->bps, (long long)inserted->bps_rd,
                       (long long)inserted->bps_wr, (long long)inserted->bps_max,
                       (long long)inserted->bps_rd_max, (long long)inserted->bps_wr_max,
                       (long long)inserted->iops, (long long)inserted->iops_rd,
                       (long long)inserted->iops_wr, (long long)inserted->iops_max,
                       (long long)inserted->iops_rd_max, (long long)inserted->iops_wr_max,
                       (long long)inserted->iops_size, inserted->group ? inserted->group : "");
    }
    if (verbose) {
        monitor_printf(mon, "\nImages:\n");
        // Walks from the active image down to the base through the backing links, so the topmost
        // layer is printed first.
        for (ImageInfo *img = inserted->image; img; img = img->backing_image) {
            dump_image_info(mon, img);
        }
    }
}

// Without arguments all backends are listed and no bare nodes. With nodes set only the node list
// is used. With a device name the backends are tried first, then the node names, so a backend
// hides a node of the same name.
void hmp_info_block(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_try_str(args, "device");
    bool nodes = ydict_get_try_bool(args, "nodes", false);
    bool verbose = ydict_get_try_bool(args, "verbose", false);
    // Serves two ends: it puts a blank line between entries but not before the first, and it
    // records whether the backend pass found a match.
    bool printed = false;
    if (!nodes) {
        Error *err = nullptr;
        BlockInfoList *list = ymp_query_block(false, false, &err);
        if (err) {
            hmp_print_error(mon, err);
            return;
        }
        for (BlockInfoList *l = list; l; l = l->next) {
            if (device && strcmp(device, l->value->device) != 0) {
                continue;
            }
            if (printed) {
                monitor_printf(mon, "\n");
            }
            print_block_info(mon, l->value, l->value->inserted, verbose);
            printed = true;
        }
        yapi_free_BlockInfoList(list);
    }
    // Node names are searched only on request, or when a given device matched no backend. A plain
    // listing stops here even if it was empty.
    if ((!device && !nodes) || printed) {
        return;
    }
    Error *err = nullptr;
    BlockDeviceInfoList *blockdevs = ymp_query_named_block_nodes(true, false, &err);
    if (err) {
        hmp_print_error(mon, err);
        return;
    }
    for (BlockDeviceInfoList *l = blockdevs; l; l = l->next) {
        if (device && strcmp(device, l->value->node_name) != 0) {
            continue;
        }
        if (printed) {
            monitor_printf(mon, "\n");
        }
        // A bare node has no backend record, hence the null; the title then comes from the node
        // name.
        print_block_info(mon, nullptr, l->value, verbose);
        printed = true;
    }
    yapi_free_BlockDeviceInfoList(blockdevs);
}

void hmp_info_blockstats(Monitor *mon, const YDict *)
{
    BlockStatsList *list = ymp_query_blockstats(false, false, nullptr);
    bool first = true;
    for (BlockStatsList *l = list; l; l = l->next) {
        BlockStats *s = l->value;
        // Entries without a device name are skipped before "first" is cleared, so a skipped
        // leading entry causes no stray blank line.
        if (!s->device) {
            continue;
        }
        BlockDeviceStats *d = s->stats;
        monitor_printf(mon, "%s%s: idle_time_ns=%lld\n", first ? "" : "\n", s->device,
                       (long long)d->idle_time_ns);
        first = false;
        // The seven leading blanks are as wide as "Read:  ", "Write: " and "Flush: ", which puts
        // the titles above their columns.
        monitor_printf(mon, "       %24s %16s %24s %10s\n", "bytes", "operations", "total_time_ns",
                       "merged");
        monitor_printf(mon, "Read:  %24lld %16lld %24lld %10lld\n", (long long)d->rd_bytes,
                       (long long)d->rd_operations, (long long)d->rd_total_time_ns,
                       (long long)d->rd_merged);
        monitor_printf(mon, "Write: %24lld %16lld %24lld %10lld\n", (long long)d->wr_bytes,
                       (long long)d->wr_operations, (long long)d->wr_total_time_ns,
                       (long long)d->wr_merged);
        // A flush has no byte count, so an empty string holds that column open and the following
        // numbers stay aligned.
        monitor_printf(mon, "Flush: %24s %16lld %24lld\n", "", (long long)d->flush_operations,
                       (long long)d->flush_total_time_ns);
    }
    yapi_free_BlockStatsList(list);
}

// Runs one yavo-io command line on a drive's backend, or on a node through
// a temporary backend that takes no permissions until the command needs
// them.
void hmp_yavo_io(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    const char *command = ydict_get_str(args, "command");
    BlockBackend *blk = nullptr;
    // Set only when a temporary backend is created below; it marks the one case in which this
    // function has a reference to drop.
    BlockBackend *local = nullptr;
    if (ydict_get_try_bool(args, "ydev", false)) {
        // A guest device's id: the backend the device uses.
        Error *err = nullptr;
        blk = blockdev_blk_by_device_id(device, &err);
        if (!blk) {
            hmp_print_error(mon, err);
            return;
        }
    } else {
        // A miss is no error yet, since the same name may be a node's, which is tried next.
        blk = blk_by_name(device);
    }
    if (!blk) {
        BlockDriverState *bs = bdrv_find_node(device);
        if (!bs) {
            monitor_printf(mon, "Error: Cannot find device='%s' nor node-name='%s'\n", device,
                           device);
            return;
        }
        // Such a command works on the node directly, so it is run and its output printed before a
        // temporary backend is made.
        if (yavo_io_command_is_node_only(command)) {
            GString *out = g_string_new("");
            yavo_io_node_command(bs, command, out);
            monitor_puts(mon, out->str);
            g_string_free(out, TRUE);
            return;
        }
        // In the node's own context, so that the node stays where it runs.
        local = blk = blk_new_with_bs(bs, 0, BLK_PERM_ALL, nullptr);
        if (!blk) {
            monitor_printf(mon, "Error: Cannot use node '%s'\n", device);
            return;
        }
    }
    GString *out = g_string_new("");
    yavo_io_command(blk, command, out);
    monitor_puts(mon, out->str);
    g_string_free(out, TRUE);
    // A backend found by drive name or device id was only looked up and must keep its references;
    // unreferencing blk here instead would take one away from its owner.
    if (local) {
        blk_unref(local);
    }
}

// Adds a drive as "-drive" would, or with -n a node tree the monitor owns.
// Only drives without a guest interface can be added while the machine
// exists: nothing would plug a new disk into a bus.
void hmp_drive_add(Monitor *mon, const YDict *args)
{
    const char *optstr = ydict_get_str(args, "opts");
    Error *err = nullptr;
    if (ydict_get_try_bool(args, "node", false)) {
        YDict *opts = drive_parse_options(optstr, &err);
        if (!opts) {
            hmp_print_error(mon, err);
            return;
        }
        // The name is demanded before the tree is built, because the node could not be addressed
        // by a later command without it. The parsed options are still owned here on this path and
        // have to be released.
        if (!ydict_get_try_str(opts, "node-name")) {
            ydict_unref(opts);
            error_setg(&err, "'node-name' needs to be specified");
            hmp_print_error(mon, err);
            return;
        }
        BlockDriverState *bs = bds_tree_init(opts, &err);
        if (!bs) {
            hmp_print_error(mon, err);
            return;
        }
        bdrv_set_monitor_owned(bs);
        return;
    }
    // A null result has two meanings, failure with err set or nothing to add, so err must be
    // tested before it is printed.
    DriveInfo *dinfo = drive_new(optstr, &err);
    if (!dinfo) {
        if (err) {  // none after format help
            hmp_print_error(mon, err);
        }
        return;
    }
    if (dinfo->type != IF_NONE) {
        // Type and backend are copied out first, so that dinfo is not read after the backend it
        // came with has been released.
        int type = dinfo->type;
        BlockBackend *blk = dinfo->blk;
        // The drive was fully created before its type could be checked, so it is taken down again:
        // first its name leaves the monitor, then the reference goes. hmp_drive_del uses the same
        // order.
        monitor_remove_blk(blk);
        blk_unref(blk);
        error_setg(&err, "Can't hot-add drive to type %d", type);
        hmp_print_error(mon, err);
        return;
    }
    monitor_printf(mon, "OK\n");
}

// Deletes a node the monitor owns, or a drive: its medium is closed and its
// name is free again at once.
void hmp_drive_del(Monitor *mon, const YDict *args)
{
    const char *id = ydict_get_str(args, "id");
    Error *err = nullptr;
    // Node names win over drive names, so a drive sharing its name with a node cannot be reached
    // by this command.
    if (bdrv_find_node(id)) {
        ymp_blockdev_del(id, &err);
        if (err) {
            hmp_print_error(mon, err);
        }
        return;
    }
    BlockBackend *blk = blk_by_name(id);
    if (!blk) {
        error_setg(&err, "Device '%s' not found", id);
        hmp_print_error(mon, err);
        return;
    }
    // Every named backend here was made from a drive: none is left without
    // its drive record by "blockdev-add".
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        // Checked before anything is changed: if an operation blocks deletion, err carries the
        // reason and the drive keeps its medium and name. A drive without a medium skips the
        // check.
        if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_DRIVE_DEL, &err)) {
            hmp_print_error(mon, err);
            return;
        }
        blk_remove_bs(blk);
    }
    // From here blk_by_name no longer finds the drive, even if a guest device holds on to the
    // backend.
    monitor_remove_blk(blk);
    // A device that still uses the backend keeps it, empty, and reports
    // its errors to the guest; otherwise it goes now.
    if (blk_get_attached_dev(blk)) {
        // The two arguments set the policy for read and for write errors. The reference is
        // deliberately kept on this branch, as the device goes on using the backend.
        blk_set_on_error(blk, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT);
    } else {
        blk_unref(blk);
    }
}

// Commits a drive's medium (or every drive's) into its backing image.
void hmp_commit(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    Error *err = nullptr;
    int ret;
    // The word is reserved: a drive actually called "all" cannot be committed alone.
    if (!strcmp(device, "all")) {
        ret = blk_commit_all();
    } else {
        BlockBackend *blk = blk_by_name(device);
        if (!blk) {
            error_setg(&err, "Device '%s' not found", device);
            hmp_print_error(mon, err);
            return;
        }
        BlockDriverState *bs = blk_bs(blk);
        // Either there is no node, or the node has no driver open; bdrv_commit is reached with
        // neither.
        if (!bs || !bs->drv) {
            error_setg(&err, "Device '%s' has no medium", device);
            hmp_print_error(mon, err);
            return;
        }
        ret = bdrv_commit(bs);
    }
    if (ret < 0) {
        // ret is a negated errno value and g_strerror wants the positive one, so -ENOTSUP is
        // printed as the text for ENOTSUP.
        error_setg(&err, "'commit' error for '%s': %s", device, g_strerror(-ret));
        hmp_print_error(mon, err);
    }
}

// Prints ERR (when set) as the monitor prints every command error.
static void hmp_report(Monitor *mon, Error *err)
{
    if (err) {
        hmp_print_error(mon, err);
    }
}

void hmp_block_resize(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_block_resize(ydict_get_str(args, "device"), nullptr, ydict_get_int(args, "size"), &err);
    hmp_report(mon, err);
}

void hmp_eject(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    // The true before the force value marks it as given, so an absent option is sent as an
    // explicit false.
    ymp_eject(ydict_get_str(args, "device"), nullptr, true, ydict_get_try_bool(args, "force", false),
              &err);
    hmp_report(mon, err);
}

// The job is named after its device, so the block_job_* commands find it by
// the device name.
void hmp_block_stream(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    // Presence is tested apart from the value, because the 0 sent when speed is missing is only a
    // filler that the flag tells the command to ignore.
    bool has_speed = ydict_haskey(args, "speed");
    Error *err = nullptr;
    ymp_block_stream(device, device, ydict_get_try_str(args, "base"), nullptr, nullptr, false, false,
                     nullptr, has_speed, has_speed ? ydict_get_int(args, "speed") : 0, true,
                     BLOCKDEV_ON_ERROR_REPORT, nullptr, false, false, false, false, &err);
    hmp_report(mon, err);
}

// The target of a drive copy: the row takes it as optional so that its
// absence gets the machine protocol's message.
static const char *hmp_copy_target(Monitor *mon, const YDict *args)
{
    const char *target = ydict_get_try_str(args, "target");
    if (!target) {
        Error *err = nullptr;
        error_setg(&err, "Parameter '%s' is missing", "target");
        hmp_report(mon, err);
    }
    // Null means the error has been printed already, so callers just return without a message of
    // their own.
    return target;
}

void hmp_drive_mirror(Monitor *mon, const YDict *args)
{
    const char *target = hmp_copy_target(mon, args);
    if (!target) {
        return;
    }
    Error *err = nullptr;
    // Zeroed, so options not set here count as absent. Those that have a has_ field, such as mode
    // and unmap, need it set to true along with the value, or the value is not looked at.
    DriveMirror mirror = {};
    mirror.device = (char *)ydict_get_str(args, "device");
    mirror.target = (char *)target;
    mirror.format = (char *)ydict_get_try_str(args, "format");
    // Without the full option only the top image's data is copied, not what its backing files
    // hold.
    mirror.sync = ydict_get_try_bool(args, "full", false) ? MIRROR_SYNC_MODE_FULL : MIRROR_SYNC_MODE_TOP;
    mirror.has_mode = true;
    // With reuse the target must exist already and is used as it is; otherwise a new image is
    // created there.
    mirror.mode = ydict_get_try_bool(args, "reuse", false) ? NEW_IMAGE_MODE_EXISTING
                                                           : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    mirror.has_unmap = true;
    mirror.unmap = true;
    ymp_drive_mirror(&mirror, &err);
    hmp_report(mon, err);
}

void hmp_drive_backup(Monitor *mon, const YDict *args)
{
    const char *target = hmp_copy_target(mon, args);
    if (!target) {
        return;
    }
    Error *err = nullptr;
    DriveBackup backup = {};
    backup.device = (char *)ydict_get_str(args, "device");
    backup.target = (char *)target;
    backup.format = (char *)ydict_get_try_str(args, "format");
    backup.sync = ydict_get_try_bool(args, "full", false) ? MIRROR_SYNC_MODE_FULL : MIRROR_SYNC_MODE_TOP;
    backup.has_mode = true;
    backup.mode = ydict_get_try_bool(args, "reuse", false) ? NEW_IMAGE_MODE_EXISTING
                                                           : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    // The option is sent only when requested, unlike unmap in the mirror command, which is sent
    // each time.
    if (ydict_get_try_bool(args, "compress", false)) {
        backup.has_compress = true;
        backup.compress = true;
    }
    ymp_drive_backup(&backup, &err);
    hmp_report(mon, err);
}

void hmp_block_job_set_speed(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    // The argument called device serves as the job's id, which is why jobs have to carry their
    // device's name to be reached by these commands.
    ymp_block_job_set_speed(ydict_get_str(args, "device"), ydict_get_int(args, "speed"), &err);
    hmp_report(mon, err);
}

void hmp_block_job_cancel(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    // An absent force is sent as an explicit false, as in hmp_eject.
    ymp_block_job_cancel(ydict_get_str(args, "device"), true, ydict_get_try_bool(args, "force", false),
                         &err);
    hmp_report(mon, err);
}

void hmp_block_job_complete(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_block_job_complete(ydict_get_str(args, "device"), &err);
    hmp_report(mon, err);
}

void hmp_block_job_pause(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_block_job_pause(ydict_get_str(args, "device"), &err);
    hmp_report(mon, err);
}

void hmp_block_job_resume(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_block_job_resume(ydict_get_str(args, "device"), &err);
    hmp_report(mon, err);
}

void hmp_info_block_jobs(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    BlockJobInfoList *list = ymp_query_block_jobs(&err);
    if (err) {
        hmp_print_error(mon, err);
        return;
    }
    // An empty result is a null list, which gets its own message and needs no freeing.
    if (!list) {
        monitor_printf(mon, "No active jobs\n");
        return;
    }
    for (BlockJobInfoList *l = list; l; l = l->next) {
        BlockJobInfo *j = l->value;
        // Streaming jobs have their own wording; other kinds are named through the enum's table.
        // Offset and length are both in bytes, so their ratio is the progress.
        if (j->type == JOB_TYPE_STREAM) {
            monitor_printf(mon, "Streaming device %s: Completed %lld of %lld bytes, speed limit %lld bytes/s\n",
                           j->device, (long long)j->offset, (long long)j->len, (long long)j->speed);
        } else {
            monitor_printf(mon, "Type %s, device %s: Completed %lld of %lld bytes, speed limit %lld bytes/s\n",
                           JobType_lookup.array[j->type], j->device, (long long)j->offset, (long long)j->len,
                           (long long)j->speed);
        }
    }
    yapi_free_BlockJobInfoList(list);
}

// The boxed form of a socket address; takes over ADDR's members.
static SocketAddressLegacy *socket_address_boxed(SocketAddress *addr)
{
    SocketAddressLegacy *boxed = g_new0(SocketAddressLegacy, 1);
    boxed->type = addr->type;
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        // A shallow copy: the strings inside are now pointed to by both structs, and belong to the
        // boxed one once addr is gone. The other cases work alike.
        boxed->u.inet.data = (InetSocketAddress *)g_memdup2(&addr->u.inet, sizeof(addr->u.inet));
        break;
    case SOCKET_ADDRESS_TYPE_UNIX:
        boxed->u.q_unix.data = (UnixSocketAddress *)g_memdup2(&addr->u.q_unix, sizeof(addr->u.q_unix));
        break;
    case SOCKET_ADDRESS_TYPE_VSOCK:
        boxed->u.vsock.data = (VsockSocketAddress *)g_memdup2(&addr->u.vsock, sizeof(addr->u.vsock));
        break;
    case SOCKET_ADDRESS_TYPE_FD:
        boxed->u.fd.data = (String *)g_memdup2(&addr->u.fd, sizeof(addr->u.fd));
        break;
    default:
        g_assert_not_reached();
    }
    // Frees the outer struct alone. The generated deep free would also release the strings that
    // boxed now holds.
    g_free(addr);
    return boxed;
}

// Starts the NBD server; with -a it exports every drive that has a medium
// (writable with -w), and stops again when one of them cannot be exported.
void hmp_nbd_server_start(Monitor *mon, const YDict *args)
{
    const char *uri = ydict_get_str(args, "uri");
    bool all = ydict_get_try_bool(args, "all", false);
    bool writable = ydict_get_try_bool(args, "writable", false);
    Error *err = nullptr;
    // Refused before the address is parsed, so nothing has been allocated or started yet.
    if (writable && !all) {
        error_setg(&err, "-w only valid together with -a");
        hmp_report(mon, err);
        return;
    }
    SocketAddress *addr = socket_parse(uri, &err);
    if (!addr) {
        hmp_report(mon, err);
        return;
    }
    SocketAddressLegacy *boxed = socket_address_boxed(addr);
    ymp_nbd_server_start(true, 10, nullptr, nullptr, true, 100, boxed, &err);
    // addr was consumed by the boxing, so only boxed is left to free. This is done before err is
    // looked at, to cover success and failure alike.
    yapi_free_SocketAddressLegacy(boxed);
    if (err) {
        hmp_report(mon, err);
        return;
    }
    if (!all) {
        return;
    }
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        const char *name = blk_name(blk);
        // An empty drive is passed over rather than treated as a failure, so it does not stop the
        // others from being exported.
        if (!blk_bs(blk)) {
            continue;
        }
        NbdServerAddOptions export_opts = {};
        export_opts.device = (char *)name;
        export_opts.has_writable = true;
        export_opts.writable = writable;
        ymp_nbd_server_add(&export_opts, &err);
        if (err) {
            // Null is passed so that a failure to stop cannot overwrite err, which still holds the
            // export's error to be printed. Stopping the server also withdraws the drives exported
            // by earlier rounds, so the result is all or none.
            ymp_nbd_server_stop(nullptr);
            hmp_report(mon, err);
            return;
        }
    }
}

void hmp_nbd_server_add(Monitor *mon, const YDict *args)
{
    NbdServerAddOptions export_opts = {};
    export_opts.device = (char *)ydict_get_str(args, "device");
    // Null when not given, which leaves the export's name to the command's own default.
    export_opts.name = (char *)ydict_get_try_str(args, "name");
    export_opts.has_writable = true;
    export_opts.writable = ydict_get_try_bool(args, "writable", false);
    Error *err = nullptr;
    ymp_nbd_server_add(&export_opts, &err);
    hmp_report(mon, err);
}

void hmp_nbd_server_remove(Monitor *mon, const YDict *args)
{
    bool force = ydict_get_try_bool(args, "force", false);
    Error *err = nullptr;
    // force fills the place that says whether a mode is given, so the hard mode takes effect only
    // when asked for; otherwise the command applies its default.
    ymp_nbd_server_remove(ydict_get_str(args, "name"), force, BLOCK_EXPORT_REMOVE_MODE_HARD, &err);
    hmp_report(mon, err);
}

void hmp_nbd_server_stop(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    ymp_nbd_server_stop(&err);
    hmp_report(mon, err);
}
