// Removable media on a block backend: the tray and the medium as a guest
// device sees them. A backend without a device counts as removable and
// trayless; devices do not attach to backends in this build yet, so every
// backend is in that state and the tray steps are reached only through it.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/drive.h"
#include "block/filename.h"
#include "util/error.h"
#include "yapi/yapi-commands-block.h"
#include "yapi/yapi-types-block.h"
#include "yobject/yobject.h"

namespace {

enum TrayOutcome { TRAY_DONE, TRAY_NOT_FOUND, TRAY_NOT_REMOVABLE, TRAY_NO_TRAY, TRAY_LOCKED };

// What a backend's device offers; no device: removable, no tray.
// To be replaced by the backend's device callbacks once devices attach.
bool blk_dev_has_removable_media(BlockBackend *) { return true; }
bool blk_dev_has_tray(BlockBackend *) { return false; }
bool blk_has_dev(BlockBackend *) { return false; }

// The open flags a new medium gets: those of the current medium, else
// read-write exactly when the backend writes to its medium.
int root_state_flags(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        return (bs->open_flags & ~BDRV_O_RDWR) | (bdrv_is_read_only(bs) ? 0 : BDRV_O_RDWR);
    }
    uint64_t perm, shared;
    blk_get_perm(blk, &perm, &shared);
    return perm & BLK_PERM_WRITE ? BDRV_O_RDWR : 0;
}

// The backend a command addresses by backend name or by device id.
// Devices do not hold backends in this build yet, so an id is taken as the
// backend's name. To be replaced by the device layer's lookup.
BlockBackend *media_get_blk(const char *device, const char *id, Error **errp)
{
    if (!device == !id) {
        error_setg(errp, "Need exactly one of 'device' and 'id'");
        return nullptr;
    }
    const char *name = device ? device : id;
    BlockBackend *blk = blk_by_name(name);
    if (!blk) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", name);
    }
    return blk;
}

TrayOutcome open_tray(const char *device, const char *id, bool force, Error **errp)
{
    (void)force;
    const char *name = id ? id : device;
    BlockBackend *blk = media_get_blk(device, id, errp);
    if (!blk) {
        return TRAY_NOT_FOUND;
    }
    if (!blk_dev_has_removable_media(blk)) {
        error_setg(errp, "Device '%s' is not removable", name);
        return TRAY_NOT_REMOVABLE;
    }
    if (!blk_dev_has_tray(blk)) {
        error_setg(errp, "Device '%s' does not have a tray", name);
        return TRAY_NO_TRAY;
    }
    // A tray needs a device, and none can attach yet.
    return TRAY_DONE;
}

bool remove_medium(const char *device, const char *id, Error **errp)
{
    const char *name = device ? device : id;
    BlockBackend *blk = media_get_blk(device, id, errp);
    if (!blk) {
        return false;
    }
    if (blk_has_dev(blk) && !blk_dev_has_removable_media(blk)) {
        error_setg(errp, "Device '%s' is not removable", name);
        return false;
    }
    if (!blk_bs(blk)) {
        return true;
    }
    if (bdrv_op_is_blocked(blk_bs(blk), BLOCK_OP_TYPE_EJECT, errp)) {
        return false;
    }
    blk_remove_bs(blk);
    return true;
}

bool bdrv_has_blk(BlockDriverState *bs)
{
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        if (blk_bs(blk) == bs) {
            return true;
        }
    }
    return false;
}

bool insert_medium(BlockBackend *blk, BlockDriverState *bs, Error **errp)
{
    if (blk_has_dev(blk) && !blk_dev_has_removable_media(blk)) {
        error_setg(errp, "Device is not removable");
        return false;
    }
    if (blk_bs(blk)) {
        error_setg(errp, "There already is a medium in the device");
        return false;
    }
    return blk_insert_bs(blk, bs, errp) == 0;
}

}  // namespace

void ymp_blockdev_open_tray(const char *device, const char *id, bool has_force, bool force,
                            Error **errp)
{
    Error *local_err = nullptr;
    TrayOutcome r = open_tray(device, id, has_force && force, &local_err);
    if (r == TRAY_NOT_FOUND || r == TRAY_NOT_REMOVABLE) {
        error_propagate(errp, local_err);
    } else {
        // No tray or a locked one: the guest may open it later.
        error_free(local_err);
    }
}

void ymp_blockdev_close_tray(const char *device, const char *id, Error **errp)
{
    BlockBackend *blk = media_get_blk(device, id, errp);
    if (!blk) {
        return;
    }
    if (!blk_dev_has_removable_media(blk)) {
        error_setg(errp, "Device '%s' is not removable", id ? id : device);
    }
    // Without a tray there is nothing to close.
}

void ymp_blockdev_remove_medium(const char *id, Error **errp)
{
    remove_medium(nullptr, id, errp);
}

void ymp_blockdev_insert_medium(const char *id, const char *node_name, Error **errp)
{
    BlockBackend *blk = media_get_blk(nullptr, id, errp);
    if (!blk) {
        return;
    }
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, "Node '%s' not found", node_name);
        return;
    }
    if (bdrv_has_blk(bs)) {
        error_setg(errp, "Node '%s' is already in use", node_name);
        return;
    }
    insert_medium(blk, bs, errp);
}

void ymp_eject(const char *device, const char *id, bool has_force, bool force, Error **errp)
{
    Error *local_err = nullptr;
    TrayOutcome r = open_tray(device, id, has_force && force, &local_err);
    if (r != TRAY_DONE && r != TRAY_NO_TRAY) {
        error_propagate(errp, local_err);
        return;
    }
    error_free(local_err);
    remove_medium(device, id, errp);
}

void ymp_blockdev_change_medium(const char *device, const char *id, const char *filename,
                                const char *format, bool has_force, bool force,
                                bool has_read_only_mode, BlockdevChangeReadOnlyMode read_only_mode,
                                Error **errp)
{
    BlockBackend *blk = media_get_blk(device, id, errp);
    if (!blk) {
        return;
    }
    int flags = root_state_flags(blk) &
                ~(BDRV_O_TEMPORARY | BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING | BDRV_O_PROTOCOL);
    if (has_read_only_mode && read_only_mode == BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_ONLY) {
        flags &= ~BDRV_O_RDWR;
    } else if (has_read_only_mode && read_only_mode == BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_WRITE) {
        flags |= BDRV_O_RDWR;
    }
    // With a format, the image is a host file under it; without one the
    // file's contents say what it is.
    YDict *options = ydict_new();
    const char *open_name = nullptr;
    if (g_str_has_prefix(filename, "json:")) {
        // The name carries the node's options.
        open_name = filename;
        if (format) {
            ydict_put_str(options, "driver", format);
        }
    } else if (format) {
        g_autofree char *path = nullptr;
        const char *proto = bdrv_find_protocol(filename, &path, errp);
        if (!proto) {
            ydict_unref(options);
            return;
        }
        ydict_put_str(options, "driver", format);
        ydict_put_str(options, "file.driver", proto);
        ydict_put_str(options, "file.filename", path);
    } else {
        ydict_put_str(options, "filename", filename);
    }
    BlockDriverState *bs = bdrv_open(open_name, options, flags, errp);
    if (!bs) {
        return;
    }
    Error *local_err = nullptr;
    TrayOutcome r = open_tray(device, id, has_force && force, &local_err);
    if (r != TRAY_DONE && r != TRAY_NO_TRAY) {
        error_propagate(errp, local_err);
    } else {
        error_free(local_err);
        if (remove_medium(device, id, errp) && insert_medium(blk, bs, errp)) {
            // Closing a trayless device's tray does nothing.
        }
    }
    bdrv_unref(bs);
}
