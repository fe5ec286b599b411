// Legacy drives: "-drive" option strings as the front end passes them,
// turned into named block backends.
#pragma once

#include <stdbool.h>

typedef struct BlockBackend BlockBackend;
typedef struct BlockDriverState BlockDriverState;
typedef struct Error Error;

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
    int unit;
    // Whether the guest sees a write cache ("cache.writeback", default on).
    bool write_cache;
    // What a device does on a failed read or write (BlockdevOnError
    // values: "rerror" defaults to report, "werror" to enospc).
    int on_read_error;
    int on_write_error;
    BlockBackend *blk;
    struct DriveInfo *next;
} DriveInfo;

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
DriveInfo *drive_new(const char *optstr, Error **errp);
DriveInfo *drive_get_by_id(const char *id);
// The drive at an index of an interface type: bus index / units per bus,
// unit index % units per bus (types without a bus split: bus 0, unit
// index).
DriveInfo *drive_get_by_index(BlockInterfaceType type, int index);
BlockBackend *blk_by_name(const char *name);
// The drive whose backend blk is; null for a backend of no drive.
DriveInfo *blk_legacy_dinfo(const BlockBackend *blk);
// The name of the drive whose root the node is, else the node's name.
const char *bdrv_get_device_or_node_name(const BlockDriverState *bs);
// The name of a drive's backend; "" for a backend of no drive.
const char *blk_name(const BlockBackend *blk);
void drive_cleanup_all(void);
// Takes the drive of the backend out of the name table; the backend
// itself stays with whoever holds it.
void monitor_remove_blk(BlockBackend *blk);
// Parses "key=value,..." as a "-drive" string is parsed, without checking
// the keys; null with *errp set.
struct YDict *drive_parse_options(const char *optstr, Error **errp);
