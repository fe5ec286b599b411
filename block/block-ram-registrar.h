// The block RAM registrar: all guest RAM registered as I/O buffers of one
// block backend, kept in step as RAM blocks come and go. A device that
// issues requests straight from guest memory embeds one.
#pragma once

#include <stdbool.h>

#include "hw/core/machine.h"

typedef struct BlockBackend BlockBackend;

typedef struct BlockRAMRegistrar {
    BlockBackend *blk;
    RAMBlockNotifier notifier;
    bool ok;  // registering goes on; cleared by the first refusal
} BlockRAMRegistrar;

// Registers every existing RAM block with the backend, and every one added
// later until blk_ram_registrar_destroy().
void blk_ram_registrar_init(BlockRAMRegistrar *r, BlockBackend *blk);
void blk_ram_registrar_destroy(BlockRAMRegistrar *r);
