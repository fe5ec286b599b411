// RAM blocks that cannot be handed over to a new process by descriptor
// block the cpr-transfer migration mode.
#pragma once

typedef struct Error Error;
typedef struct RAMBlock RAMBlock;

// Called when a block is registered for migration; a block without a
// shared, file-backed host memory gets the blocker (every block on this
// host). Unregistering removes it.
void ram_block_add_cpr_blocker(RAMBlock *rb, Error **errp);
void ram_block_del_cpr_blocker(RAMBlock *rb);
