// Device-state file commands: the state of every device (no guest RAM)
// written to a file and loaded back.
#include <errno.h>
#include <fcntl.h>

#include "io/channel-file.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/global_state.h"
#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "system/runstate.h"
#include "util/error.h"
#include "yapi/yapi-commands-migration.h"

void ymp_xen_save_devices_state(const char *filename, bool has_live, bool live, Error **errp)
{
    bool was_running = runstate_is_running();
    Error *local_err = NULL;
    vm_stop(RUN_STATE_SAVE_VM);
    global_state_store_running();
    int ret = -1;
    FileChannel *ioc = yio_channel_file_new_path(filename, O_WRONLY | O_CREAT | O_TRUNC, 0660, &local_err);
    if (ioc) {
        yio_channel_set_name(&ioc->parent, "migration-xen-save-state");
        YAVOFile *f = yavo_file_new_output(&ioc->parent);
        object_unref(ioc);
        yavo_savevm_send_header(f);
        ret = yavo_save_device_state(f, &local_err);
        if (yavo_fclose(f) < 0 && ret == 0) {
            ret = -EIO;
        }
        if (ret < 0 && !local_err) {
            error_setg(&local_err, "saving Xen device state failed");
        }
    }
    if (local_err) {
        error_propagate(errp, local_err);
    }
    // A guest that ran runs again. After a live save (the default) of a
    // stopped guest another process takes the images over.
    bool is_live = !has_live || live;
    if (was_running) {
        vm_start();
    } else if (ret >= 0 && is_live) {
        migration_block_inactivate();
    }
}

void ymp_xen_load_devices_state(const char *filename, Error **errp)
{
    if (runstate_is_running()) {
        error_setg(errp, "Cannot update device state while vm is running");
        return;
    }
    vm_stop(RUN_STATE_RESTORE_VM);
    FileChannel *ioc = yio_channel_file_new_path(filename, O_RDONLY, 0, errp);
    if (!ioc) {
        return;
    }
    yio_channel_set_name(&ioc->parent, "migration-xen-load-state");
    YAVOFile *f = yavo_file_new_input(&ioc->parent);
    object_unref(ioc);
    Error *local_err = NULL;
    // The file carries the header and device sections, no configuration
    // record: check the header here and run the record loop.
    uint32_t magic = yavo_get_be32(f);
    uint32_t version = yavo_get_be32(f);
    int ret;
    if (magic != YAVM_FILE_MAGIC) {
        error_setg(&local_err, "Not a migration stream, magic: %x != %x", magic, YAVM_FILE_MAGIC);
        ret = -EINVAL;
    } else if (version != YAVM_FILE_VERSION) {
        error_setg(&local_err, "Unsupported migration stream version, file version %x != %x", version,
                   YAVM_FILE_VERSION);
        ret = -ENOTSUP;
    } else {
        ret = yavo_load_device_state(f, &local_err);
    }
    yavo_fclose(f);
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, "loading Xen device state failed: ");
    }
}
