// The CFI01 parallel flash ("cfi.pflash01") and its helpers for boards.
#pragma once

#include <stdint.h>

#include "system/memory.h"

#ifndef TYPE_PFLASH_CFI01
#define TYPE_PFLASH_CFI01 "cfi.pflash01"
#endif

typedef struct PFlashCFI01 PFlashCFI01;
typedef struct BlockBackend BlockBackend;

// Creates, configures and realizes a chip of `size` bytes (a multiple of
// sector_len) and maps it at `base`; any failure ends the program.
PFlashCFI01 *pflash_cfi01_register(hwaddr base, const char *name, hwaddr size, BlockBackend *blk,
                                   uint32_t sector_len, int bank_width, uint16_t id0,
                                   uint16_t id1, uint16_t id2, uint16_t id3, int be);
BlockBackend *pflash_cfi01_get_blk(PFlashCFI01 *fl);
MemoryRegion *pflash_cfi01_get_memory(PFlashCFI01 *fl);
