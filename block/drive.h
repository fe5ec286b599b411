// Legacy drives: "-drive" option strings as the front end passes them,
// turned into named block backends.
#pragma once

#include <stdbool.h>

#include "util/error.h"

typedef struct BlockBackend BlockBackend;
typedef struct BlockDriverState BlockDriverState;
typedef struct Error Error;
typedef struct YavoOptsList YavoOptsList;

typedef enum BlockInterfaceType {
    IF_NONE = 0,
    IF_IDE,
    IF_SCSI,
    IF_FLOPPY,
    IF_PFLASH,
    IF_MTD,
    IF_SD,
    IF_VIRTIO,
    IF_XEN,
    IF_COUNT
} BlockInterfaceType;

typedef struct DriveInfo {
    char *id;
    BlockInterfaceType type;
    bool is_cdrom;
    int bus;
    int unit;  // on the bus
    BlockBackend *blk;
    bool auto_del;  // the device that used the drive is gone
    bool is_default;  // made by start-up on its own: never an orphan
    Location loc;     // where the drive was given (for later reports)
} DriveInfo;

// Frees the record of a drive (its backend is being deleted).
void drive_info_del(DriveInfo *dinfo);

// Parses "key=value,..." (",," stands for a comma inside a value) and opens
// the drive. The drive's own keys: "if" (default ide), "bus", "unit" or
// "index" (the first free unit when none is given), "media" (disk, cdrom:
// read-only), "id" (default from interface, bus, medium and unit),
// "file", "format", "read-only" (or "readonly"), "snapshot", "cache"
// (off/none, directsync, writeback, unsafe, writethrough), "aio" (threads,
// native), "werror"/"rerror", "copy-on-read", the "throttling." limits
// (and their old spellings), "stats-account-invalid"/"-failed" and
// "stats-intervals.N". Every other key goes to the node as an option. A
// drive with neither file nor node options is an empty backend.
// "format=help" (or "?") prints the formats there are and makes no drive:
// null without an error.
DriveInfo *drive_new(const char *optstr, Error **errp);
// The keys a "-drive" group takes for the drive itself (where it sits and
// its medium) and those of its backend, each list named "drive"; with
// bdrv_runtime_opts they describe "-drive" to the command-line options
// query.
extern YavoOptsList drive_legacy_opts;
extern YavoOptsList drive_common_opts;
// Reports every drive of an interface the machine should have taken
// (not none, virtio or xen; not a default drive) that no device took;
// whether there was any.
bool drive_report_orphaned(void);
// The same at start-up: the process ends with status 1 after the reports.
void drive_check_orphaned(void);
DriveInfo *drive_get_by_id(const char *id);
// The drive of an interface type at a bus and unit; by index, the buses
// counted one after the other (ide: 2 units per bus, scsi: 7, others one
// bus of any number).
DriveInfo *drive_get(BlockInterfaceType type, int bus, int unit);
DriveInfo *drive_get_by_index(BlockInterfaceType type, int index);
// The machine's units per bus for its default interface type (before any
// drive of the type exists; the process ends otherwise); <= 0: unchanged.
void override_max_devs(BlockInterfaceType type, int max_devs);
// The highest bus of the type's drives, -1 without any.
int drive_get_max_bus(BlockInterfaceType type);
// The name of the first named backend whose root the node is, else the
// node's name.
const char *bdrv_get_device_or_node_name(const BlockDriverState *bs);
// Every drive's backend loses its name and the reference the name held.
void drive_cleanup_all(void);
// A device that used the backend goes away: its drive (if the backend has
// one) is to be deleted once the device lets the backend go...
void blockdev_mark_auto_del(BlockBackend *blk);
// ...which the device reports here: the drive's name and reference go.
void blockdev_auto_del(BlockBackend *blk);
// Parses "key=value,..." as a "-drive" string is parsed, without checking
// the keys; null with *errp set.
struct YDict *drive_parse_options(const char *optstr, Error **errp);
