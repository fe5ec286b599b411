// CPR blockers of RAM blocks.
#include "system/ramblock-cpr.h"

#include <glib.h>

#include "migration/blocker.h"
#include "migration/options.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/error.h"
#include "yapi/yapi-types-migration.h"

// Keeps at most one migration blocker per RAM block that cannot be passed on by descriptor: adding
// registers it for the cpr-transfer mode and files it under the block, deleting undoes both.
static GHashTable *ram_cpr_blockers;  // RAMBlock * -> Error *

void ram_block_add_cpr_blocker(RAMBlock *rb, Error **errp)
{
    g_assert(yavo_ram_is_migratable(rb));
    MemoryRegion *mr = rb->mr;
    // A descriptor alone is not enough: a block with fd >= 0 that is mapped privately still gets a
    // blocker.
    if (!mr || !memory_region_is_ram(mr) || memory_region_is_ram_device(mr) ||
        (yavo_ram_get_fd(rb) >= 0 && yavo_ram_is_shared(rb))) {
        return;
    }
    if (!ram_cpr_blockers) {
        ram_cpr_blockers = g_hash_table_new(g_direct_hash, g_direct_equal);
    }
    if (g_hash_table_contains(ram_cpr_blockers, rb)) {
        return;
    }
    // The pointer lives on the heap because its address is the handle given to the migration code,
    // and deletion must pass the same address.
    Error **reason = g_new0(Error *, 1);
    error_setg(reason,
               "Memory region %s is not compatible with CPR. share=on is required for memory-backend objects, "
               "and aux-ram-share=on is required.",
               memory_region_name(mr));
    if (migrate_add_blocker_modes(reason, MIG_MODE_BIT(MIG_MODE_CPR_TRANSFER), errp) < 0) {
        g_free(reason);
        return;
    }
    g_hash_table_insert(ram_cpr_blockers, rb, reason);
}

void ram_block_del_cpr_blocker(RAMBlock *rb)
{
    if (!ram_cpr_blockers) {
        return;
    }
    Error **reason = (Error **)g_hash_table_lookup(ram_cpr_blockers, rb);
    if (reason) {
        migrate_del_blocker(reason);
        g_free(reason);
        g_hash_table_remove(ram_cpr_blockers, rb);
    }
}
