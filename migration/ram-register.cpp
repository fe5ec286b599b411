// Which RAM blocks travel in the "ram" section, and under which names.
#include "migration/ram.h"

#include <glib.h>

#include "hw/core/ydev.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "system/ramblock-cpr.h"
#include "util/error.h"
#include "yom/object.h"

void vmstate_register_ram(MemoryRegion *mr, DeviceState *owner)
{
    char *path = owner ? object_get_canonical_path(OBJECT(owner)) : nullptr;
    RAMBlock *rb = mr->ram_block;
    yavo_ram_set_idstr(rb, memory_region_name(mr), path);
    g_free(path);
    yavo_ram_set_migratable(rb);
    // Refused while a migration or snapshot runs; ending the engine for it
    // (a device with ROM added during a migration) would lose the guest.
    Error *err = nullptr;
    ram_block_add_cpr_blocker(rb, &err);
    if (err) {
        warn_report_err(err);
    }
}

void vmstate_register_ram_global(MemoryRegion *mr)
{
    vmstate_register_ram(mr, nullptr);
}

void vmstate_unregister_ram(MemoryRegion *mr, DeviceState *owner)
{
    RAMBlock *rb = mr->ram_block;
    ram_block_del_cpr_blocker(rb);
    yavo_ram_unset_idstr(rb);
    yavo_ram_unset_migratable(rb);
}
