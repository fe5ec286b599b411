// Human-monitor block commands: "yavo-io".
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/drive.h"
#include "block/yavo-io.h"
#include "monitor/monitor.h"
#include "yobject/yobject.h"

void hmp_yavo_io(Monitor *mon, const YDict *args);

// Runs one yavo-io command line on a drive's backend, or on a node through
// a temporary backend that takes no permissions until the command needs
// them.
void hmp_yavo_io(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    const char *command = ydict_get_str(args, "command");
    if (ydict_get_try_bool(args, "ydev", false)) {
        // No guest device of this machine has a block backend of its own.
        monitor_printf(mon, "Error: Device '%s' not found\n", device);
        return;
    }
    BlockBackend *blk = blk_by_name(device);
    BlockBackend *local = nullptr;
    if (!blk) {
        BlockDriverState *bs = bdrv_find_node(device);
        if (!bs) {
            monitor_printf(mon, "Error: Cannot find device='%s' nor node-name='%s'\n", device,
                           device);
            return;
        }
        local = blk = blk_new(0, BLK_PERM_ALL);
        if (blk_insert_bs(blk, bs, nullptr) < 0) {
            blk_unref(local);
            monitor_printf(mon, "Error: Cannot use node '%s'\n", device);
            return;
        }
    }
    GString *out = g_string_new("");
    yavo_io_command(blk, command, out);
    monitor_puts(mon, out->str);
    g_string_free(out, TRUE);
    if (local) {
        blk_unref(local);
    }
}
