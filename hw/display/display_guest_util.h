// Guest-kit display checks: the pattern a guest writes to /dev/fb0 (the
// first MiB of its /bin/busybox) and its comparison with a screen dump.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "hw/display/display_test_util.h"
#include "tests/guest-kit/guest_kit.h"

// The guest's /bin/busybox, the pattern's source, out of the kit's
// initramfs.
inline std::string kit_busybox(const GuestKit &kit)
{
    std::string cmd = "gzip -dc '" + kit.initrd + "' | cpio -i --quiet --to-stdout bin/busybox";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[65536];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

// Pixels of the dump that differ from the pattern over the rows the
// pattern's first MiB covers; *CHECKED counts the pixels compared. A pixel
// of the pattern is x8r8g8b8 in memory order at BPP 32, r5g6b5 at 16: a
// 16-bit pixel is compared with the top bits of each of the dump's
// channels, whatever the dump filled the low ones with.
inline size_t pattern_mismatches(const PpmImage &img, const std::string &pattern, int w, int h, int stride,
                                 size_t *checked, int bpp = 32)
{
    size_t mismatches = 0;
    *checked = 0;
    for (int y = 0; y < h && (size_t)(y + 1) * stride <= (1u << 20); y++) {
        for (int x = 0; x < w; x++) {
            const uint8_t *p = (const uint8_t *)pattern.data() + (size_t)y * stride + bpp / 8 * x;
            uint32_t got = img.at(x, y);
            if (bpp == 16) {
                uint32_t want = (uint32_t)p[1] << 8 | p[0];
                got = ((got >> 19) & 0x1f) << 11 | ((got >> 10) & 0x3f) << 5 | ((got >> 3) & 0x1f);
                mismatches += got != want;
            } else {
                mismatches += got != ((uint32_t)p[2] << 16 | p[1] << 8 | p[0]);
            }
            (*checked)++;
        }
    }
    return mismatches;
}

