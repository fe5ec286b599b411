// Removable media on a block backend: the tray and the medium as a guest
// device sees them, through the device's callbacks on the backend. A
// backend without a device counts as removable and trayless.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/drive.h"
#include "block/filename.h"
#include "hw/core/ydev.h"
#include "system/device-add.h"
#include "util/error.h"
#include "yapi/yapi-commands-block.h"
#include "yapi/yapi-types-block.h"
#include "yobject/yobject.h"
#include "yom/object.h"

BlockBackend *blockdev_blk_by_device_id(const char *id, Error **errp)
{
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        DeviceState *dev = blk_get_attached_dev(blk);
        if (dev && dev->id && !strcmp(dev->id, id)) {
            return blk;
        }
    }
    // Without a machine there are no devices to name.
    if (!object_resolve_path_component(object_get_root(), "machine")) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", id);
        return nullptr;
    }
    if (find_device_state(id, false, errp)) {
        error_setg(errp, "Device does not have a block device backend");
    }
    return nullptr;
}

// The backend a command addresses by backend name or by device id: with an
// id, the backend the guest device of that id is attached to, else the
// backend of that name (a drive without a device has no other id); when
// neither exists the device layer names the fault, so a device without a
// backend is refused as such.
BlockBackend *blockdev_get_blk(const char *device, const char *id, Error **errp)
{
    if (!device == !id) {
        error_setg(errp, "Need exactly one of 'device' and 'id'");
        return nullptr;
    }
    if (id) {
        Error *local_err = nullptr;
        BlockBackend *blk = blockdev_blk_by_device_id(id, &local_err);
        if (!blk) {
            blk = blk_by_name(id);
        }
        if (blk) {
            error_free(local_err);
        } else {
            error_propagate(errp, local_err);
        }
        return blk;
    }
    BlockBackend *blk = blk_by_name(device);
    if (!blk) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", device);
    }
    return blk;
}

namespace {

enum TrayOutcome { TRAY_DONE, TRAY_NOT_FOUND, TRAY_NOT_REMOVABLE, TRAY_NO_TRAY, TRAY_LOCKED };

// The open flags a new medium gets: those of the current medium, else
// those the backend remembers.
int root_state_flags(BlockBackend *blk)
{
    if (blk_bs(blk)) {
        blk_update_root_state(blk);
    }
    return blk_get_open_flags_from_root_state(blk);
}

BlockBackend *media_get_blk(const char *device, const char *id, Error **errp)
{
    return blockdev_get_blk(device, id, errp);
}

TrayOutcome open_tray(const char *device, const char *id, bool force, Error **errp)
{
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
    if (blk_dev_is_tray_open(blk)) {
        return TRAY_DONE;
    }
    bool locked = blk_dev_is_medium_locked(blk);
    if (locked) {
        blk_dev_eject_request(blk, force);
    }
    if (!locked || force) {
        blk_dev_change_media_cb(blk, false, &error_abort);
    }
    if (locked && !force) {
        error_setg(errp, "Device '%s' is locked and force was not specified, wait for tray to "
                         "open and try again", name);
        return TRAY_LOCKED;
    }
    return TRAY_DONE;
}

bool remove_medium(const char *device, const char *id, Error **errp)
{
    const char *name = device ? device : id;
    BlockBackend *blk = media_get_blk(device, id, errp);
    if (!blk) {
        return false;
    }
    if (blk_get_attached_dev(blk)) {
        if (!blk_dev_has_removable_media(blk)) {
            error_setg(errp, "Device '%s' is not removable", name);
            return false;
        }
        if (blk_dev_has_tray(blk) && !blk_dev_is_tray_open(blk)) {
            error_setg(errp, "Tray of device '%s' is not open", name);
            return false;
        }
    }
    if (!blk_bs(blk)) {
        return true;
    }
    if (bdrv_op_is_blocked(blk_bs(blk), BLOCK_OP_TYPE_EJECT, errp)) {
        return false;
    }
    blk_remove_bs(blk);
    if (!blk_dev_has_tray(blk)) {
        blk_dev_change_media_cb(blk, false, &error_abort);
    }
    return true;
}

bool insert_medium(BlockBackend *blk, BlockDriverState *bs, Error **errp)
{
    if (blk_get_attached_dev(blk)) {
        if (!blk_dev_has_removable_media(blk)) {
            error_setg(errp, "Device is not removable");
            return false;
        }
        if (blk_dev_has_tray(blk) && !blk_dev_is_tray_open(blk)) {
            error_setg(errp, "Tray of the device is not open");
            return false;
        }
    }
    if (blk_bs(blk)) {
        error_setg(errp, "There already is a medium in the device");
        return false;
    }
    if (blk_insert_bs(blk, bs, errp) < 0) {
        return false;
    }
    if (!blk_dev_has_tray(blk)) {
        Error *local_err = nullptr;
        blk_dev_change_media_cb(blk, true, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            blk_remove_bs(blk);
            return false;
        }
    }
    return true;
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
        return;
    }
    if (blk_dev_has_tray(blk) && blk_dev_is_tray_open(blk)) {
        blk_dev_change_media_cb(blk, true, errp);
    }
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
    // Zero detection as the old medium had it ("unmap" needs a discard
    // mode the new one need not have: it becomes "on").
    ydict_put_str(options, "detect-zeroes", blk_get_detect_zeroes_from_root_state(blk) ? "on" : "off");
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
            ymp_blockdev_close_tray(device, id, errp);
        }
    }
    bdrv_unref(bs);
}
