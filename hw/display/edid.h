// The virtual monitor's EDID block (base block, CTA-861 extension,
// DisplayID extension), the read-only region that serves it and the
// "i2c-ddc" device that a guest reads over I2C.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "system/memory.h"

typedef struct EdidInfo {
    const char *vendor;
    const char *name;
    const char *serial;
    uint16_t width_mm;
    uint16_t height_mm;
    uint32_t prefx;
    uint32_t prefy;
    uint32_t maxx;
    uint32_t maxy;
    uint32_t refresh_rate;
} EdidInfo;

// Fills EDID (SIZE 128, 256 or 384 bytes, zero-filled by the caller) from
// INFO; the defaults of vendor, name, prefx and prefy are written back.
void yavo_edid_generate(uint8_t *edid, size_t size, EdidInfo *info);
// (extension count + 1) * 128 for a block that starts 00 FF, else 0.
size_t yavo_edid_size(const uint8_t *edid);
uint32_t yavo_edid_dpi_to_mm(uint32_t dpi, uint32_t pixels);
// A read-only region "edid" of SIZE bytes over BLOB.
void yavo_edid_region_io(MemoryRegion *region, Object *owner, uint8_t *blob, size_t size);

#define TYPE_I2CDDC "i2c-ddc"
