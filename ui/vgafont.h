// The 8x16 character font of the VGA BIOS (code page 437 order, 16 row
// bytes per character, bit 7 the leftmost pixel), taken from the bundled
// VGA BIOS image at build time: text consoles draw with the glyphs the
// guest's own text modes show.
#pragma once

#include <stdint.h>

extern const uint8_t vgafont16[256 * 16];
