// The block RAM registrar. A RAM block is registered over its maximum size
// on both sides, so a block resized within it needs nothing new.
#include "block/block-ram-registrar.h"

#include <stddef.h>

#include "block/block-backend.h"
#include "util/error.h"

static BlockRAMRegistrar *registrar_of(RAMBlockNotifier *n)
{
    return (BlockRAMRegistrar *)((char *)n - offsetof(BlockRAMRegistrar, notifier));
}

static void ram_block_added(RAMBlockNotifier *n, void *host, size_t size, size_t max_size)
{
    BlockRAMRegistrar *r = registrar_of(n);
    Error *err = nullptr;
    if (!r->ok) {
        return;
    }
    if (!blk_register_buf(r->blk, host, max_size, &err)) {
        // No later block is tried: requests simply use unregistered memory.
        error_report_err(err);
        ram_block_notifier_remove(&r->notifier);
        r->ok = false;
    }
}

static void ram_block_removed(RAMBlockNotifier *n, void *host, size_t size, size_t max_size)
{
    BlockRAMRegistrar *r = registrar_of(n);
    blk_unregister_buf(r->blk, host, max_size);
}

void blk_ram_registrar_init(BlockRAMRegistrar *r, BlockBackend *blk)
{
    r->blk = blk;
    r->notifier = RAMBlockNotifier{};
    r->notifier.ram_block_added = ram_block_added;
    r->notifier.ram_block_removed = ram_block_removed;
    // Nothing to do when a block is resized within its maximum size.
    r->ok = true;
    ram_block_notifier_add(&r->notifier);
}

void blk_ram_registrar_destroy(BlockRAMRegistrar *r)
{
    if (r->ok) {
        ram_block_notifier_remove(&r->notifier);
        r->ok = false;
    }
}
