// File names of images: protocol prefixes ("nbd:host:port"), absolute and
// relative host paths (drive letters and both slash kinds are understood,
// so images made elsewhere resolve alike), and backing file names taken
// relative to the image that names them.
#pragma once

typedef struct BlockDriverState BlockDriverState;
typedef struct Error Error;

// Exactly a letter and ':' ("c:"), or a device path ("\\.\x", "//./x").
bool is_windows_drive(const char *name);
// Whether the name starts with "proto:" before any slash (drive names and
// "c:..." are never protocols).
bool path_has_protocol(const char *path);
bool path_is_absolute(const char *path);
// name taken relative to the directory of base (and never before the end
// of base's protocol prefix); an absolute name is returned as it is.
// The caller frees the result.
char *path_combine(const char *base_path, const char *filename);
// The backing name as the image named backed would open it: null (no
// error) for an empty name, the name itself when it is absolute or has a
// protocol, else relative to backed; an error when backed is empty or a
// "json:" name, which has no directory.
char *bdrv_get_full_backing_filename_from_filename(const char *backed, const char *backing,
                                                   Error **errp);
// The directory a node's relative names are taken from (with its
// trailing separator, or the protocol prefix): the driver's answer, else
// that of the primary child, else the directory of the node's exact file
// name; null with *errp set.
char *bdrv_dirname(BlockDriverState *bs, Error **errp);
// name made absolute relative to the node (a name with a protocol or an
// absolute path is copied); null with *errp set.
char *bdrv_make_absolute_filename(BlockDriverState *relative_to, const char *name,
                                  Error **errp);
// The name recorded in the node's image for its backing file, made
// absolute relative to the node; null without a recorded name (no error)
// or with *errp set.
char *bdrv_get_full_backing_filename(BlockDriverState *bs, Error **errp);
// Whether the node's backing is not the one its image names: another
// node was given, or none while the image names one.
bool bdrv_backing_overridden(BlockDriverState *bs);
// Rebuilds the node's names (after its children's): full_open_options,
// the options that open the tree again; exact_filename, a plain name
// that alone opens it again, or empty; filename, the exact name or else
// "json:" followed by the full options.
void bdrv_refresh_filename(BlockDriverState *bs);
// The protocol driver that opens a file name: the driver named by its
// protocol prefix ("host_device:/dev/sdb", "file:a:b"), which is taken off
// ("./" is put in front of a rest that would look like a protocol), or
// "file" for a plain path. *path gets the name to open (caller frees).
// Null with "Unknown protocol '...'" for a prefix no driver has.
const char *bdrv_find_protocol(const char *filename, char **path, Error **errp);
